#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the unit tests
# with clang's ThreadSanitizer into their own folder and runs the concurrency
# suites (scripts/tsan.sh); then runs each libFuzzer target in build-fuzz/ for
# a fixed number of inputs from a fixed seed, the same on every machine
# (scripts/fuzz.sh; FUZZ_SECONDS gives a time bound instead).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build-test}
# Set before the build too: test discovery runs the sanitized test binaries.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Known leaks of system libraries, for runs with detect_leaks=1.
export LSAN_OPTIONS=${LSAN_OPTIONS:-print_suppressions=0:suppressions=$root/scripts/lsan.supp}
bash "$root/scripts/build.sh" -DMR_SANITIZE=ON -DMR_BUILD_BENCH=ON
cd "$BUILD_DIR"
ctest --output-on-failure -j "${JOBS:-$(nproc)}"
# ThreadSanitizer step: its own build folder, never the sanitizer build above.
BUILD_DIR=${TSAN_BUILD_DIR:-$root/build-tsan} bash "$root/scripts/tsan.sh"
# Fuzzing step: every libFuzzer target, a fixed number of inputs from seed
# FUZZ_SEED (default 1), in its own folder.
FUZZ_SEED=${FUZZ_SEED:-1} BUILD_DIR=${FUZZ_BUILD_DIR:-$root/build-fuzz} bash "$root/scripts/fuzz.sh"
