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
# Under load a wine process now and then dies before its program starts (no
# output, gone within 10 ms), so a failed case gets one more run; the Linux
# stages run every one of these cases natively, without a second chance.
ctest --test-dir "$build" -L windows --output-on-failure -j"$(nproc)" --repeat until-pass:2 | tee "$build/ctest.log" || true
summary=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$build/ctest.log" | tail -1 || true)
echo "${summary:-windows stage: no ctest summary}"
grep -qE "100% tests passed" <<<"$summary"
