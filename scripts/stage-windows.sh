#!/usr/bin/env bash
# The Windows stage: cross-builds the bundle and the tests labelled "windows"
# with MinGW-w64 and runs them under wine64 against the real Windows bundle.
# Installs what is missing; the last line is ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake make binutils g++-mingw-w64-x86-64-posix wine64 googletest

build=build/windows
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/x86_64-w64-mingw32.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBRENIT_TOOLS=OFF -DBRENIT_BENCH=OFF >/dev/null
# The wine prefix (under the build folder) is made here, once, rather than by
# the first test program the build discovers.
cmake/wine-run.sh "$PWD/$build/wine" cmd /c exit 0
cmake --build "$build" -j"$(nproc)" --target windows_tests
ctest --test-dir "$build" -L windows --output-on-failure -j"$(nproc)" | tee "$build/ctest.log" || true
summary=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$build/ctest.log" | tail -1 || true)
echo "${summary:-windows stage: no ctest summary}"
grep -qE "100% tests passed" <<<"$summary"
