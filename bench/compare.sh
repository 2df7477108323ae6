#!/usr/bin/env bash
# Runs the scaling_bench of two builds in turn, ROUNDS times each, pinned to
# the same processors, and prints the median 4K frame times of each with one
# and two threads, their speedups, and the two-thread ratio after / before.
#   bench/compare.sh BEFORE_BENCH AFTER_BENCH [ROUNDS] [CPUS]
set -euo pipefail
before="$1"
after="$2"
rounds="${3:-5}"
cpus="${4:-13,14}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for r in $(seq "$rounds"); do
    taskset -c "$cpus" "$before" --rounds=3 >"$out/before.$r" 2>&1
    taskset -c "$cpus" "$after" --rounds=3 >"$out/after.$r" 2>&1
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# "frame: 1 thread A ms, 2 threads B ms, ..." -> A and B, from the files named
times() { sed -nE 's/^frame: 1 thread ([0-9.]+) ms, 2 threads ([0-9.]+) ms.*/\1 \2/p' "$@"; }
for build in before after; do
    one=$(times "$out/$build".* | awk '{ print $1 }' | median)
    two=$(times "$out/$build".* | awk '{ print $2 }' | median)
    awk -v b=$build -v o="$one" -v t="$two" 'BEGIN { printf "%-6s 1 thread %6.1f ms  2 threads %6.1f ms  speedup %.3fx\n", b, o, t, o / t }'
done
ratio=$(for r in $(seq "$rounds"); do
    paste <(times "$out/before.$r" | awk '{ print $2 }') <(times "$out/after.$r" | awk '{ print $2 }')
done | awk '{ print $2 / $1 }' | median)
echo "2 threads after / before, median of the rounds: $ratio; load average $(cut -d' ' -f1-3 /proc/loadavg)"
