#!/usr/bin/env bash
# The bundle exports only the OFX entry points, the GPU bridge and the type
# information of Cancelled, needs nothing beyond glibc, and carries nothing of
# the emulated Metal runtime; it carries the GPU program text.
set -euo pipefail
bundle="$1"
check_libs="${2:-1}"
status=0
exports=$(nm -D --defined-only "$bundle" | c++filt)
while read -r symbol; do
    case "$symbol" in
        OfxGetNumberOfPlugins | OfxGetPlugin) ;;
        "typeinfo for brenit::Cancelled" | "typeinfo name for brenit::Cancelled") ;;
        "brenit::metalAvailable()" | brenit::renderMetal*) ;;
        *) echo "unexpected export: $symbol"; status=1 ;;
    esac
done < <(awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' <<<"$exports")
for wanted in OfxGetNumberOfPlugins OfxGetPlugin "typeinfo for brenit::Cancelled" "brenit::metalAvailable()" \
    "brenit::renderMetal(" "brenit::renderMetalCPU(" "brenit::renderMetalForTest("; do
    grep -qF "$wanted" <<<"$exports" || { echo "missing export: $wanted"; status=1; }
done
# The reference FFT workspace serves tests and benchmarks only.
if nm -C "$bundle" | grep -qE "fftDit16|fftDit32|bitRevers|transform2d|brenit::FFT::|brenit::fft\("; then
    echo "test-only FFT code in the bundle"
    status=1
fi
if nm -C "$bundle" | grep -E 'brenit::emu::|brenit_emu_' >/dev/null || grep -aq 'Emulated GPU' "$bundle"; then
    echo "emulated Metal runtime code in the bundle"
    status=1
fi
# Every bundle carries the GPU program it would compile, the Linux one included.
for part in "struct Layout {" "kernel void fftColumnBlocks(" "kernel void finish("; do
    grep -aqF "$part" "$bundle" || { echo "GPU program text missing: $part"; status=1; }
done
if [ "$check_libs" = 1 ]; then
    # The libraries it names: readelf reads a bundle of any processor, where ldd would have to run it.
    while read -r lib; do
        case "$lib" in
            libc.so.* | libm.so.* | ld-linux-x86-64.so.* | ld-linux-aarch64.so.* | libpthread.so.* | libdl.so.* | librt.so.*) ;;
            *) echo "unexpected dependency: $lib"; status=1 ;;
        esac
    done < <(readelf -d "$bundle" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
fi
[ "$status" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$status"
