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

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
