#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and
# runs each on a corpus seeded from the committed samples. By default each
# target runs a fixed number of inputs (FUZZ_RUNS for all of them, else the
# count below, 20 to 30 s per target on the reference machine) from a fresh
# corpus with random seed FUZZ_SEED (default 1): every machine runs the same
# inputs and reaches the same verdict (but the car task run, which splits its
# work by the machine's threads, so its later inputs may differ). With
# FUZZ_SECONDS set each target runs for that many seconds instead, on a
# corpus kept between runs, for exploring (FUZZ_SEED then fixed only when
# set). Usage:
# scripts/fuzz.sh [TARGET...]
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
# Fixed-count runs: Qt's hashes take a fixed seed (they are salted per
# process, and the order they give steers the readers of task files).
if [ -z "${FUZZ_SECONDS:-}" ]; then export QT_HASH_SEED=0; fi
# Inputs per target in the fixed-count runs, from their measured speed.
runs_for() {
  case "$1" in
    fuzz_patterndetector) echo 8000 ;;
    fuzz_storage) echo 20000 ;;
    fuzz_taskfile) echo 30000 ;;
    fuzz_taskrun) echo 500 ;;
    *) echo 1000 ;;
  esac
}
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  # A fixed-count run starts from the committed seeds alone.
  if [ -z "${FUZZ_SECONDS:-}" ]; then rm -rf "$corpus"; fi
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
  if [ -n "${FUZZ_SECONDS:-}" ]; then
    bound=(-max_total_time="$FUZZ_SECONDS")
    seed=()
    if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED"); fi
    echo "== $t ($FUZZ_SECONDS s)"
  else
    # Compared values steer mutations by default, and some of them are
    # addresses, which differ from run to run: left out here.
    bound=(-runs="${FUZZ_RUNS:-$(runs_for "$t")}" -use_cmp=0)
    seed=(-seed="${FUZZ_SEED:-1}")
    echo "== $t (${bound[0]#-runs=} inputs, seed ${seed[0]#-seed=})"
  fi
  # A whole car task takes up to about 4 s under the sanitizers on an idle
  # machine: its target gets more time per input before it counts as a hang.
  limit=10
  if [ "$t" = fuzz_taskrun ]; then limit=30; fi
  "$dir/fuzz/$t" "${seed[@]}" "${bound[@]}" -max_len=65536 -timeout="$limit" \
    -rss_limit_mb=4096 -artifact_prefix="$dir/" "$corpus"
done
