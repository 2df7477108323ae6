#!/usr/bin/env bash
# Builds the plug-in and the concurrency tests with ThreadSanitizer and runs
# them; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DBRENIT_TSAN=ON -DBRENIT_TOOLS=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target render_action_test transport_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build/tsan/tests/render_action_test --gtest_filter='*Concurrent*'
build/tsan/tests/transport_test --gtest_filter='Parallel*'
