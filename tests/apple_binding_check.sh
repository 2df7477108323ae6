#!/usr/bin/env bash
# The binding's Apple path compiles here against our own runtime declarations:
# its object calls the system's Objective-C runtime and Metal, and nothing of
# the emulated runtime.
set -euo pipefail
status=0
undefined=$(nm -u "$@")
for wanted in objc_msgSend sel_registerName objc_getClass objc_autoreleasePoolPush objc_autoreleasePoolPop \
    MTLCreateSystemDefaultDevice; do
    grep -qw "$wanted" <<<"$undefined" || { echo "missing call: $wanted"; status=1; }
done
if nm -C "$@" | grep -q 'brenit::emu::'; then
    echo "the Apple binding refers to the emulated runtime"
    status=1
fi
[ "$status" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$status"
