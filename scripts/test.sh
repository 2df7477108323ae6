#!/usr/bin/env bash
# Installs what is missing and runs every test stage, each timed, even after a
# failure:
#   release   GCC build, every test
#   clang     clang build (warnings are errors), every test
#   sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build, every test
#   tsan      the concurrency tests under ThreadSanitizer
#   arm64     the platform tests of an aarch64 build under qemu-aarch64
#   windows   the Windows bundle's tests under wine64
# The last lines list the stages with their times and counts; the last one
# counts what passed and failed, and the exit status is non-zero if anything
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh all
jobs=$(nproc)
mkdir -p build
passed=0
failed=0
summary=()

# ctest's summary: "NN% tests passed, F tests failed out of T".
count() {
    local log="$1" line total bad
    line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1 || true)
    if [ -z "$line" ]; then
        echo "1 0" # the stage did not get as far as its summary
        return
    fi
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    echo "$bad $((total - bad))"
}

# stage NAME COMMAND...: runs the command with its output in build/NAME.log
# (and on the terminal), then counts the last ctest summary in it.
stage() {
    local name="$1" start bad good
    shift
    start=$(date +%s)
    echo "==== stage $name"
    "$@" 2>&1 | tee "build/$name.log" || true
    read -r bad good < <(count "build/$name.log")
    passed=$((passed + good))
    failed=$((failed + bad))
    summary+=("$(printf '%-9s %5ss %5s passed %3s failed' "$name" $(($(date +%s) - start)) "$good" "$bad")")
}

# The GoogleTest cases run with MALLOC_PERTURB_ (tests/CMakeLists.txt).
release() {
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRENIT_BENCH=ON &&
        cmake --build build/release -j"$jobs" &&
        ctest --test-dir build/release --output-on-failure -j"$jobs"
}

clang_stage() {
    CC=clang-16 CXX=clang++-16 cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror &&
        cmake --build build/clang -j"$jobs" &&
        ctest --test-dir build/clang --output-on-failure -j"$jobs"
}

# -O1 with line tables: half the compile time of -O2 -g, and what the
# sanitizers recommend for readable reports. Every allocation up to 1 GiB, and
# so every image, is filled, as glibc's are in the other stages.
sanitize() {
    cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DBRENIT_SANITIZE=ON -DBRENIT_TOOLS=OFF &&
        cmake --build build/sanitize -j"$jobs" &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_fill_byte=127:max_malloc_fill_size=1073741824 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --test-dir build/sanitize --output-on-failure -j"$jobs"
}

tsan() {
    if bash scripts/tsan.sh; then
        echo "100% tests passed, 0 tests failed out of 1"
    else
        echo "0% tests passed, 1 tests failed out of 1"
    fi
}

stage release release
stage clang clang_stage
stage sanitize sanitize
stage tsan tsan
stage arm64 bash scripts/stage-arm64.sh
stage windows bash scripts/stage-windows.sh

echo "==== stages"
printf '%s\n' "${summary[@]}"
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
