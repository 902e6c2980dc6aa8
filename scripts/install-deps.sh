#!/usr/bin/env bash
# Installs the Debian packages korven needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
#   install-deps.sh            what ./run and ./test need
#   install-deps.sh checks     also clang for the fuzz targets and lock checks
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libssh-dev
  libarchive-dev libssl-dev libfmt-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time
  iputils-ping curl ca-certificates
  # test peers
  openssh-server docker-registry skopeo
  # the browser console's tests: Debian's browser and a font for Chinese text
  chromium fonts-wqy-microhei
)
if [ "${1:-}" = "checks" ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm install the console's packages. A machine may already have
# them from elsewhere (a newer Node.js bundles its own npm), so the commands
# decide, not the package names.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The console's npm packages, exactly as the lock file pins them. The stamp
# holds the digest of the lock file that was installed, so an unchanged lock
# costs nothing and a changed one reinstalls from scratch.
web="$(cd "$(dirname "$0")/.." && pwd)/web"
stamp="$web/node_modules/.korven-lock-sha256"
want="$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "installing the console's npm packages"
  # playwright-core drives Debian's chromium; it must not fetch a browser.
  (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error </dev/null)
  echo "$want" >"$stamp"
fi
