#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and
# runs each for FUZZ_SECONDS (default 60) on a scratch corpus seeded from the
# committed samples. FUZZ_SEED fixes libFuzzer's random seed, so that a run
# repeats the same inputs (CI sets it). Usage: scripts/fuzz.sh [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-clang.sh"
dir=${BUILD_DIR:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMR_FUZZ=ON -DMR_BUILD_TESTS=OFF -DMR_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "${f%.cpp}")"); done
fi
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  case "$t" in
    fuzz_taskfile) cp "$root"/samples/*/*.json "$corpus"/ 2>/dev/null || true ;;
    fuzz_storage)
      # First byte picks the syntax: 0 YAML, 1 XML, 2 JSON.
      printf '\0%%YAML:1.0\n---\nmat: !!opencv-matrix\n   rows: 2\n   cols: 2\n   dt: f\n   data: [ 1., 2., 3., 4. ]\n' > "$corpus/seed.yml"
      printf '\1<?xml version="1.0"?>\n<opencv_storage>\n<mat type_id="opencv-matrix"><rows>1</rows><cols>2</cols><dt>u</dt><data>1 2</data></mat>\n</opencv_storage>\n' > "$corpus/seed.xml"
      printf '\2{ "mat": { "type_id": "opencv-matrix", "rows": 1, "cols": 1, "dt": "d", "data": [ 1.5 ] } }\n' > "$corpus/seed.json"
      # Inputs that once failed, kept as seeds.
      cp "$root"/tests/fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true ;;
    *)
      # Committed seeds of the other targets, first byte as above.
      cp "$root"/tests/fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true ;;
  esac
  echo "== $t (${FUZZ_SECONDS:-60} s)"
  # A whole car task takes up to about 4 s under the sanitizers on an idle
  # machine: its target gets more time per input before it counts as a hang.
  limit=10
  if [ "$t" = fuzz_taskrun ]; then limit=30; fi
  seed=()
  if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED"); fi
  "$dir/fuzz/$t" "${seed[@]}" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=65536 -timeout="$limit" \
    -rss_limit_mb=4096 -artifact_prefix="$dir/" "$corpus"
done
