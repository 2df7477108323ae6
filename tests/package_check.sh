#!/usr/bin/env bash
# The packages users install hold the built bundle and nothing else: archives
# hold the bundle folder at their root, the .deb puts it under
# /usr/OFX/Plugins and depends on glibc alone.
# Usage: package_check.sh CPACK CMAKE BUILD_DIR BUNDLE_DIR VERSION GENERATOR...
set -euo pipefail
cpack="$1"
cmake="$2"
build="$3"
bundle="$4"
version="$5"
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "$*"
    status=1
}
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "0 passed, 1 failed"
    exit 1
fi
name=$(basename "$bundle")
expected=$(cd "$(dirname "$bundle")" && find "$name" -type f | LC_ALL=C sort)

# check PACKAGE LISTING PREFIX: every entry lies in PREFIX<bundle>/ (or is one of
# its parent folders) and the files are the bundle's.
check() {
    local package="$1" listing="$2" prefix="$3" parents="" part entry outside="" files
    part="$prefix"
    while [ -n "$part" ]; do
        parents+="$part"$'\n'
        part=$(sed -E 's|[^/]*/$||' <<<"$part")
    done
    while IFS= read -r entry; do
        case "$entry" in
            "$prefix$name/"*) ;;
            *) grep -qxF -- "$entry" <<<"$parents" || outside+=" $entry" ;;
        esac
    done <<<"$listing"
    [ -z "$outside" ] || fail "$(basename "$package") holds entries outside $prefix$name/:$outside"
    files=$(grep -v '/$' <<<"$listing" | sed "s|^$prefix||" | LC_ALL=C sort)
    if [ "$files" != "$expected" ]; then
        fail "$(basename "$package") does not hold exactly the bundle's files:"
        diff <(echo "$expected") <(echo "$files") | head -20 || true
    fi
}

for generator in "$@"; do
    case "$generator" in
        TGZ) extension=tar.gz ;;
        ZIP) extension=zip ;;
        DEB) extension=deb ;;
        *)
            fail "no check for generator $generator"
            continue
            ;;
    esac
    packages=("$work"/*."$extension")
    if [ "${#packages[@]}" != 1 ] || [ ! -f "${packages[0]}" ]; then
        fail "$generator: expected one .$extension, found: ${packages[*]}"
        continue
    fi
    package="${packages[0]}"
    if [ "$generator" = DEB ]; then
        check "$package" "$(dpkg-deb -c "$package" | awk '{ print $6 }')" "./usr/OFX/Plugins/"
        field() { dpkg-deb -f "$package" "$1"; }
        [ "$(field Package)" = brenit-halation ] || fail "package name: $(field Package)"
        [ "$(field Version)" = "$version" ] || fail "version: $(field Version)"
        [[ "$(field Depends)" =~ ^libc6\ \(\>=\ 2\.[0-9]+(\.[0-9]+)?\)$ ]] || fail "depends: $(field Depends)"
        [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "maintainer: $(field Maintainer)"
        [ "$(field Description | wc -l)" -ge 2 ] || fail "description has no long text: $(field Description)"
    else
        check "$package" "$("$cmake" -E tar tf "$package")" ""
    fi
done
[ "$status" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$status"
