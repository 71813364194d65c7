#!/usr/bin/env bash
# Builds the unit tests with clang's ThreadSanitizer into build-tsan/ and runs
# the suites that exercise concurrent code (locks, module registry, k-d tree
# queries, parallel loops). Usage: scripts/tsan.sh [ctest -R regex]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-clang.sh"
dir=${BUILD_DIR:-$root/build-tsan}
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMR_SANITIZE_THREAD=ON -DMR_BUILD_BENCH=OFF >/dev/null
# The unit-test executables that exist in this tree (each family adds its own).
targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(test_[a-z]*\).*/\1/p' | grep -v '^test_host$')
# shellcheck disable=SC2086
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target $targets
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
cd "$dir"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" -R "${1:-RwMutex|Module|KdTree|Concurren|Parallel|Thread|Verification}"
