#!/usr/bin/env bash
# The sources follow the project's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format="$1"
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
if "$clang_format" --dry-run --Werror "${files[@]}"; then
    echo "1 passed, 0 failed"
else
    echo "0 passed, 1 failed"
    exit 1
fi
