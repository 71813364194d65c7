#!/usr/bin/env bash
# Runs one benchmark program of two build trees interleaved and prints, per
# benchmark, the time of the second tree as a ratio of the first's.
#
#   bench/compare_builds.sh [--rounds N] [--cpu C] [--program NAME] [--keep DIR]
#                           [--callgrind FUNC [--skip-calls K INNER] [--jobs J]]
#                           BEFORE AFTER [BENCHMARK FLAGS...]
#
# BEFORE and AFTER are build directories (their bench/NAME runs; NAME is
# bench_pattern_detect unless --program says otherwise) or the programs
# themselves. Each of the N rounds (default 3) runs both, the order swapped
# every round (before-after, after-before, ...), pinned to core C with
# taskset when --cpu is given; the flags after AFTER go to both programs
# (for example --benchmark_filter=REGEX --benchmark_repetitions=3). The
# console output of every run is kept in DIR when --keep is given.
#
# Per benchmark: the best real time of each tree over all its runs and
# repetitions (ms), the ratio of the bests (after / before: below 1, the
# second tree is faster), the ratio of the medians of real time and that of
# CPU time, and in how many of the rounds the second tree was slower (by
# each round's best); then the geometric means of the ratios. Baselines a
# program measures (plain OpenCV work that both trees share) should come
# out near 1: how far they stray shows the noise of the machine.
#
# With --callgrind, each benchmark of the program (as --benchmark_list_tests
# lists them with the flags given) runs once per tree under valgrind's
# callgrind instead, J at a time (default 2), and the instructions executed
# inside FUNC (a callgrind function pattern, '*' for any text; for example
# 'detectPeakPattern(*') are compared: the same on every run, whatever the
# load. With --skip-calls, the first K calls of FUNC (an untimed warm-up)
# are left out; INNER is a function FUNC calls once per call, where callgrind
# cuts its profile (for example 'detectPeakPatterns(cv::Mat const&,
# PeakPatternDescriptor&*'). Use one thread per benchmark for counts that
# repeat.
set -euo pipefail

usage() {
  sed -n '4,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

rounds=3 cpu="" program=bench_pattern_detect keep="" callgrind="" skip=0 inner="" jobs=2
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --cpu) [ $# -ge 2 ] || usage; cpu=$2; shift 2 ;;
    --program) [ $# -ge 2 ] || usage; program=$2; shift 2 ;;
    --keep) [ $# -ge 2 ] || usage; keep=$2; shift 2 ;;
    --callgrind) [ $# -ge 2 ] || usage; callgrind=$2; shift 2 ;;
    --skip-calls) [ $# -ge 3 ] || usage; skip=$2; inner=$3; shift 3 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
for n in "$rounds" "$skip" "$jobs"; do
  case "$n" in ''|*[!0-9]*) usage ;; esac
done
[ "$rounds" -ge 1 ] && [ "$jobs" -ge 1 ] || usage

binaryOf() {
  if [ -d "$1" ]; then echo "$1/bench/$program"; else echo "$1"; fi
}
before=$(binaryOf "$1") after=$(binaryOf "$2")
shift 2
for b in "$before" "$after"; do
  [ -x "$b" ] || { echo "compare_builds.sh: no program $b" >&2; exit 1; }
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  out=$keep
  rm -rf "$out"/before-*.txt "$out"/after-*.txt "$out"/before-*.err "$out"/after-*.err "$out"/cg-*
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
pin=()
[ -n "$cpu" ] && pin=(taskset -c "$cpu")

run() {  # tree label, program, round
  echo "compare_builds.sh: round $3 of $rounds, $1" >&2
  "${pin[@]}" "$2" --benchmark_color=false "${flags[@]}" >"$out/$1-$3.txt" 2>"$out/$1-$3.err" || {
    echo "compare_builds.sh: $2 failed, see $out/$1-$3.err" >&2
    exit 1
  }
}
flags=("$@")

if [ -n "$callgrind" ]; then
  command -v valgrind >/dev/null || { echo "compare_builds.sh: valgrind is not installed" >&2; exit 1; }
  mapfile -t names < <("$before" --benchmark_list_tests "${flags[@]}" | grep -E '^[^[:space:]]+$')
  [ ${#names[@]} -gt 0 ] || { echo "compare_builds.sh: no benchmark selected" >&2; exit 1; }
  cgrun() {  # tree label, program, benchmark index
    local dir="$out/cg-$1-$3" name=${names[$3]} opts=(--toggle-collect="$callgrind")
    mkdir -p "$dir"
    [ -n "$inner" ] && opts+=(--dump-before="$inner")
    # The benchmark's name as a regular expression matching only itself.
    local re
    re=$(printf '%s' "$name" | sed 's/[][\\.^$*+?(){}|]/\\&/g')
    valgrind --tool=callgrind "${opts[@]}" --callgrind-out-file="$dir/out" "$2" --benchmark_color=false \
      --benchmark_filter="^$re\$" >"$dir/stdout" 2>"$dir/stderr" || echo failed >"$dir/failed"
    # Instructions inside FUNC in all, less those of the first parts cut
    # before INNER (before the first call and the skipped calls).
    local total left=0 k
    total=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$dir/stderr" | tail -1)
    if [ -n "$inner" ]; then
      for ((k = 1; k <= skip + 1; ++k)); do
        [ -f "$dir/out.$k" ] || { echo failed >"$dir/failed"; break; }
        left=$((left + $(sed -n 's/^summary: *//p' "$dir/out.$k")))
      done
    fi
    echo "$((${total:-0} - left))" >"$dir/ir"
  }
  running=0
  for i in "${!names[@]}"; do
    for tree in before after; do
      if [ "$tree" = before ]; then prog=$before; else prog=$after; fi
      cgrun "$tree" "$prog" "$i" &
      if ((++running >= jobs)); then wait -n; running=$((running - 1)); fi
    done
  done
  wait
  printf '%-64s %14s %14s %7s\n' benchmark before_Ir after_Ir ratio
  for i in "${!names[@]}"; do
    shown=${names[$i]}
    shown=${shown%/real_time}
    shown=$(printf '%s' "$shown" | sed 's#/iterations:[0-9]*##')
    if [ -f "$out/cg-before-$i/failed" ] || [ -f "$out/cg-after-$i/failed" ]; then
      printf '%-64s failed (see %s/cg-*-%s)\n' "$shown" "$out" "$i"
      continue
    fi
    b=$(cat "$out/cg-before-$i/ir") a=$(cat "$out/cg-after-$i/ir")
    awk -v n="$shown" -v b="$b" -v a="$a" 'BEGIN {
      if (b > 0) printf "%-64s %14.0f %14.0f %7.3f\n", n, b, a, a / b
      else printf "%-64s %14.0f %14.0f %7s\n", n, b, a, "-" }'
  done | tee "$out/cg-table.txt"
  awk 'NF == 4 && $4 ~ /^[0-9.]+$/ && $4 > 0 { l += log($4); ++n }
       END { if (n) printf "%-64s %14s %14s %7.3f\n", "geometric mean (" n " benchmarks)", "", "", exp(l / n) }' \
    "$out/cg-table.txt"
  exit 0
fi

for ((r = 1; r <= rounds; ++r)); do
  if ((r % 2)); then
    run before "$before" "$r"
    run after "$after" "$r"
  else
    run after "$after" "$r"
    run before "$before" "$r"
  fi
done

# One line per measured run: tree round name real_ms cpu_ms. Aggregate rows
# of repetitions and failed benchmarks are left out.
for f in "$out"/before-*.txt "$out"/after-*.txt; do
  tree=$(basename "$f" .txt)
  awk -v tree="${tree%-*}" -v round="${tree##*-}" '
    function ms(v, u) { return u == "ns" ? v / 1e6 : u == "us" ? v / 1e3 : u == "s" ? v * 1e3 : v }
    NF >= 5 && $3 ~ /^(ns|us|ms|s)$/ && $5 ~ /^(ns|us|ms|s)$/ && $1 !~ /_(mean|median|stddev|cv)$/ {
      print tree, round, $1, ms($2, $3), ms($4, $5)
    }' "$f"
done >"$out/runs.txt"
[ -s "$out/runs.txt" ] || { echo "compare_builds.sh: no benchmark ran" >&2; exit 1; }

# Per tree and benchmark: best and median real time, median CPU time, and
# the best real time of each round.
LC_ALL=C sort -k3,3 -k1,1 -k4,4g "$out/runs.txt" | awk '
  function flush() {
    if (key == "") return
    printf "%s %s %.6g %.6g", key, t, best, (n % 2 ? real[(n + 1) / 2] : (real[n / 2] + real[n / 2 + 1]) / 2)
    for (i = 1; i <= n; ++i) c[i] = cpu[i]
    # insertion sort of the CPU times (few values)
    for (i = 2; i <= n; ++i) { v = c[i]; for (j = i - 1; j >= 1 && c[j] > v; --j) c[j + 1] = c[j]; c[j + 1] = v }
    printf " %.6g", (n % 2 ? c[(n + 1) / 2] : (c[n / 2] + c[n / 2 + 1]) / 2)
    for (r in rb) printf " %s:%.6g", r, rb[r]
    printf "\n"
  }
  {
    k = $3
    if (k != key || $1 != t) { flush(); key = k; t = $1; n = 0; best = $4; delete rb }
    ++n; real[n] = $4; cpu[n] = $5
    if (!($2 in rb) || $4 < rb[$2]) rb[$2] = $4
  }
  END { flush() }' >"$out/stats.txt"

# In the order the first run measured them.
awk -v rounds="$rounds" '
  NR == FNR { if (!($3 in seen)) { seen[$3] = 1; order[++n] = $3 } next }
  {
    name = $1
    if ($2 == "before") { bb[name] = $3; bm[name] = $4; bc[name] = $5; for (i = 6; i <= NF; ++i) { split($i, p, ":"); br[name, p[1]] = p[2] } }
    else { ab[name] = $3; am[name] = $4; ac[name] = $5; for (i = 6; i <= NF; ++i) { split($i, p, ":"); ar[name, p[1]] = p[2] } }
  }
  END {
    printf "%-64s %10s %10s %7s %7s %7s %6s\n", "benchmark", "before_ms", "after_ms", "best", "median", "cpu", "slower"
    for (k = 1; k <= n; ++k) {
      name = order[k]
      if (!(name in bb) || !(name in ab) || bb[name] <= 0 || bm[name] <= 0 || bc[name] <= 0) continue
      both = 0; slower = 0
      for (r = 1; r <= rounds; ++r)
        if (((name, r) in br) && ((name, r) in ar)) { ++both; if (ar[name, r] > br[name, r]) ++slower }
      shown = name; sub(/\/iterations:[0-9]+/, "", shown); sub(/\/real_time$/, "", shown)
      rb_ = ab[name] / bb[name]; rm_ = am[name] / bm[name]; rc_ = ac[name] / bc[name]
      printf "%-64s %10.3f %10.3f %7.3f %7.3f %7.3f %3d/%-2d\n", shown, bb[name], ab[name], rb_, rm_, rc_, slower, both
      lb += log(rb_); lm += log(rm_); lc += log(rc_); ++cnt
    }
    if (cnt) printf "%-64s %10s %10s %7.3f %7.3f %7.3f\n", "geometric mean (" cnt " benchmarks)", "", "", exp(lb / cnt), exp(lm / cnt), exp(lc / cnt)
  }' "$out/runs.txt" "$out/stats.txt"
