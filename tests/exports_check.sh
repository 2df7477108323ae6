#!/usr/bin/env bash
# The linker lists generated from plugin/exports.txt name exactly its names:
# the ELF version script and the Windows .def file the GCC names, the macOS
# list the libc++ ones with a leading underscore. A libc++ name must declare
# the same function as the GCC name it stands beside.
#   exports_check.sh EXPORTS_LIST ELF_SCRIPT DEF_FILE DARWIN_LIST
set -euo pipefail
list="$1"
status=0
fail() {
    echo "$*"
    status=1
}
same() { # what, want, got
    diff <(echo "$2") <(echo "$3") >/dev/null || fail "$1 differs from the list: $(diff <(echo "$2") <(echo "$3") | head -5)"
}

names=$(grep -v '^#' "$list" | awk 'NF { print $1 }')
apple=$(grep -v '^#' "$list" | awk 'NF { print $NF }')
same "version script" "$names" "$(sed -nE 's/^ +([A-Za-z_][A-Za-z0-9_]*);$/\1/p' "$2")"
grep -qE '^ +local: \*;$' "$2" || fail "version script does not hide the rest"
same ".def file" "$names" "$(awk 'NR == 1 && $0 != "EXPORTS" { print "no EXPORTS"; exit } NR > 1 { print $1 }' "$3")"
same "macOS list" "$(sed 's/^/_/' <<<"$apple")" "$(cat "$4")"
while read -r gcc libcxx; do
    [ "$gcc" = "$libcxx" ] && continue
    [ "$(c++filt <<<"$gcc")" = "$(c++filt <<<"$libcxx" | sed 's/std::__1::/std::/g')" ] ||
        fail "libc++ name is another declaration: $(c++filt <<<"$libcxx")"
done < <(paste <(echo "$names") <(echo "$apple"))
[ "$status" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$status"
