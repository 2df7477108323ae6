#!/usr/bin/env bash
# The bundle exports exactly what plugin/exports.txt names, needs nothing
# beyond the system's C runtime (glibc; on Windows KERNEL32 and msvcrt or the
# UCRT), and carries nothing of the emulated Metal runtime or of the test-only
# FFT and grain code; it carries the GPU program text. Works on ELF (Linux)
# and PE (Windows) bundles:
#   bundle_check.sh BUNDLE EXPORTS_LIST [CHECK_LIBS [NM [OBJDUMP]]]
set -euo pipefail
bundle="$1"
list="$2"
check_libs="${3:-1}"
nm="${4:-nm}"
objdump="${5:-objdump}"
status=0
fail() {
    echo "$*"
    status=1
}

wanted=$(grep -v '^#' "$list" | awk 'NF { print $1 }' | sort)
if [ "$(head -c 2 "$bundle")" = MZ ]; then
    headers=$("$objdump" -p "$bundle")
    # The names of the export table, and no exports by ordinal only.
    exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 }
                   on { print $NF }' <<<"$headers" | sort)
    addresses=$(awk '/^Export Address Table -- / { on = 1; next } on && NF == 0 { on = 0 } on' <<<"$headers" | wc -l)
    [ "$addresses" = "$(wc -l <<<"$exports")" ] || fail "exports without a name: $addresses addresses"
    libs=$(awk '/DLL Name:/ { print $3 }' <<<"$headers")
    allowed='^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$'
else
    exports=$("$nm" -D --defined-only "$bundle" | awk '{ print $3 }' | sort)
    # readelf reads a bundle of any processor, where ldd would have to run it.
    libs=$(readelf -d "$bundle" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
    allowed='^(libc|libm|ld-linux-x86-64|ld-linux-aarch64|libpthread|libdl|librt)\.so(\.[0-9]+)*$'
fi
while read -r symbol; do
    [ -n "$symbol" ] && fail "unexpected export: $symbol"
done < <(comm -13 <(echo "$wanted") <(echo "$exports"))
while read -r symbol; do
    [ -n "$symbol" ] && fail "missing export: $symbol"
done < <(comm -23 <(echo "$wanted") <(echo "$exports"))
if [ "$check_libs" = 1 ]; then
    while read -r lib; do
        grep -qiE "$allowed" <<<"$lib" || fail "unexpected dependency: $lib"
    done <<<"$libs"
fi

# The reference FFT workspace serves tests and benchmarks only.
symbols=$("$nm" -C "$bundle")
if grep -qE "fftDit16|fftDit32|bitRevers|transform2d|brenit::FFT::|brenit::fft\(" <<<"$symbols"; then
    fail "test-only FFT code in the bundle"
fi
# So do the cancellable grain field and its lattice's row hook, in the code
# or in the program text.
if grep -qE "brenit::grain::field\(|PollingLattice|rowWeight" <<<"$symbols" || grep -aqF "rowWeight" "$bundle"; then
    fail "test-only grain code in the bundle"
fi
if grep -E 'brenit::emu::|brenit_emu_' >/dev/null <<<"$symbols" || grep -aq 'Emulated GPU' "$bundle"; then
    fail "emulated Metal runtime code in the bundle"
fi
# Every bundle carries the GPU program it would compile, the Linux one included.
for part in "struct Layout {" "kernel void fftColumnBlocks(" "kernel void finish("; do
    grep -aqF "$part" "$bundle" || fail "GPU program text missing: $part"
done
[ "$status" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$status"
