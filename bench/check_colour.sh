#!/usr/bin/env bash
# Runs one benchmark of a bench_* program three ways and checks its console
# output: plain with --benchmark_color=false, plain by default when it goes
# to a pipe, coloured with --benchmark_color=true.
# usage: check_colour.sh PROGRAM FILTER
set -euo pipefail
prog=$1
filter=$2
esc=$'\033'
run() { "$prog" "--benchmark_filter=^${filter}\$" --benchmark_min_time=0.001 "$@"; }
out=$(run --benchmark_color=false)
if [[ $out == *"$esc"* ]]; then echo "colour codes with --benchmark_color=false"; exit 1; fi
[[ $out == *"$filter"* ]] || { echo "the benchmark did not run:"; echo "$out"; exit 1; }
out=$(run)
if [[ $out == *"$esc"* ]]; then echo "colour codes on a pipe by default"; exit 1; fi
out=$(run --benchmark_color=true)
if [[ $out != *"$esc"* ]]; then echo "no colour codes with --benchmark_color=true"; exit 1; fi
echo "ok"
