#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, runs them again from an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and runs the concurrency
# tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRENIT_BENCH=ON
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs" | tee build/release-ctest.log

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENIT_SANITIZE=ON -DBRENIT_TOOLS=OFF
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize --output-on-failure -j"$jobs" | tee build/sanitize-ctest.log

bash scripts/tsan.sh

passed=0
for log in build/release-ctest.log build/sanitize-ctest.log; do
    passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
done
echo "tests: $passed passed, 0 failed"
