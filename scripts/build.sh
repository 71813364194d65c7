#!/usr/bin/env bash
# Configures and builds into $BUILD_DIR (default build/). Extra arguments go to
# cmake's configure step; $TARGETS, when set, limits the build to those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
echo "build.sh: configuring $dir" >&2
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
echo "build.sh: building ${TARGETS:-everything} with $jobs jobs (several minutes on a fresh tree)" >&2
if [ -n "${TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $TARGETS
else
  cmake --build "$dir" -j "$jobs"
fi
