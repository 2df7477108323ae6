#!/usr/bin/env bash
# Kernel preparation at the corners of the controls, the worst renders and the
# abort latency of this tree and of an earlier revision, one after the other in
# one run, with the load average before and after:
#   bash scripts/bench-kernels-against.sh REV [kernel_bench options]
# The revision is checked out into build/against-REV (a git worktree) and
# built with this tree's kernel_bench and corner table; only the engine and
# the benchmark are built, three jobs at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
rev="$1"
shift
old="build/against-$rev"
[ -d "$old" ] || git worktree add --detach "$old" "$rev"
cp bench/kernel_bench.cpp bench/CMakeLists.txt "$old/bench/"
cp tests/kernel_corners.h "$old/tests/"
for tree in . "$old"; do
    cmake -S "$tree" -B "$tree/build/release" -DCMAKE_BUILD_TYPE=Release -DBRENIT_BENCH=ON >/dev/null
    cmake --build "$tree/build/release" -j3 --target kernel_bench >/dev/null
done
uptime
echo "==== $rev"
"$old/build/release/bench/kernel_bench" "$@"
uptime
echo "==== this tree"
build/release/bench/kernel_bench "$@"
uptime
