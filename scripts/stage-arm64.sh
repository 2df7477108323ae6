#!/usr/bin/env bash
# Cross-builds the bundle and the tests labelled "platform" for aarch64 Linux
# and runs them under qemu-user: the numerics and the bundle on a processor
# other than x86-64. OpenImageIO does not exist for the target, so the
# command-line renderer and the benchmarks stay out. The last line is ctest's
# summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh g++-aarch64-linux-gnu qemu-user googletest cmake make

mkdir -p build
start=$SECONDS
cmake --no-warn-unused-cli -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBRENIT_TOOLS=OFF -DBRENIT_BENCH=OFF >build/arm64-configure.log
# The target platform_tests is the bundle and every executable with a labelled test.
cmake --build build/arm64 -j"$(nproc)" --target platform_tests >build/arm64-build.log 2>&1 ||
    { tail -n 30 build/arm64-build.log; exit 1; }
echo "arm64: configured and built in $((SECONDS - start)) s"
status=0
ctest --test-dir build/arm64 -L platform --output-on-failure -j2 | tee build/arm64-ctest.log || status=$?
# ctest's summary again as the last line (its label and time summaries follow it).
grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" build/arm64-ctest.log | tail -n 1
exit "$status"
