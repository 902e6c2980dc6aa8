#!/usr/bin/env bash
# Installs the browser console into a web root: install-web.sh DEST
# The pages are native ES modules; the few library files come from the npm
# packages that install-deps.sh installed, so nothing is fetched at run time.
# DEST can also be packed as it is into a resource package.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:?usage: install-web.sh DEST}"
mods="$root/web/node_modules"
vendor=(
  "preact/dist/preact.mjs:preact.js"
  "preact/hooks/dist/hooks.mjs:hooks.js"
  "htm/dist/htm.mjs:htm.js"
)
for v in "${vendor[@]}"; do
  if [ ! -f "$mods/${v%%:*}" ]; then
    echo "install-web.sh: $mods/${v%%:*} is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done
mkdir -p "$dest"
# Our own directories are replaced whole so that a renamed module leaves no
# stale copy behind; anything else in the web root is left alone.
rm -rf "$dest/app" "$dest/vendor"
cp -R "$root/web/src/." "$dest/"
mkdir -p "$dest/vendor"
for v in "${vendor[@]}"; do
  cp "$mods/${v%%:*}" "$dest/vendor/${v##*:}"
done
cp "$mods/preact/LICENSE" "$dest/vendor/preact.LICENSE"
cp "$mods/htm/LICENSE" "$dest/vendor/htm.LICENSE"
