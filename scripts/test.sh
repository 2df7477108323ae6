#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, runs them again from an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and runs the concurrency
# tests under ThreadSanitizer. Every stage runs even after a failure; the last
# line counts what passed and failed, and the exit status is non-zero if
# anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
passed=0
failed=0

# ctest's summary: "NN% tests passed, F tests failed out of T".
count() {
    local log="$1" line total bad
    line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1 || true)
    if [ -z "$line" ]; then
        failed=$((failed + 1)) # the run did not get as far as its summary
        return
    fi
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
}

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRENIT_BENCH=ON
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs" | tee build/release-ctest.log || true
count build/release-ctest.log

# -O1 with line tables: half the compile time of -O2 -g, and what the
# sanitizers recommend for readable reports.
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DBRENIT_SANITIZE=ON -DBRENIT_TOOLS=OFF
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize --output-on-failure -j"$jobs" | tee build/sanitize-ctest.log || true
count build/sanitize-ctest.log

if bash scripts/tsan.sh; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
