#!/usr/bin/env bash
# Installs the Debian packages the build needs, and any further packages named
# as arguments; quiet and quick when all are present.
set -euo pipefail
pkgs=(cmake g++ make pkg-config libopencv-dev qtbase5-dev libnlopt-cxx-dev libgtest-dev libgmock-dev libbenchmark-dev binutils "$@")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps.sh: updating the package lists" >&2
$SUDO apt-get update -qq
echo "install-deps.sh: installing ${missing[*]} (several minutes)" >&2
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
