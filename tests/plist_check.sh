#!/usr/bin/env bash
# The macOS bundle's Info.plist: a well-formed property list whose keys name
# the binary the build makes, the plug-in's own identifier and the project's
# version.
# Usage: plist_check.sh INFO_PLIST EXECUTABLE IDENTIFIER VERSION
set -euo pipefail
plist="$1"
executable="$2"
identifier="$3"
version="$4"
status=0
fail() {
    echo "$*"
    status=1
}
command -v xmllint >/dev/null || { echo "xmllint missing (package libxml2-utils)"; exit 1; }

if ! xmllint --noout --nonet "$plist"; then
    echo "0 passed, 1 failed"
    exit 1
fi
xpath() { xmllint --xpath "$1" "$plist"; }
# One dictionary of keys, each followed by its string and named once.
[ "$(xpath 'count(/plist[@version="1.0"]/dict)')" = 1 ] || fail "the root is not one plist 1.0 dictionary"
[ "$(xpath 'count(/plist/*)')" = 1 ] || fail "the plist holds more than its dictionary"
[ "$(xpath 'count(/plist/dict/*)')" = "$(xpath 'count(/plist/dict/key) * 2')" ] || fail "keys and values do not pair up"
[ "$(xpath 'count(/plist/dict/key[not(following-sibling::*[1][self::string])])')" = 0 ] ||
    fail "a key is not followed by a string"
[ "$(xpath 'count(/plist/dict/key[. = preceding-sibling::key])')" = 0 ] || fail "a key appears twice"

value() { xpath "string(/plist/dict/key[. = '$1']/following-sibling::*[1])"; }
while IFS='|' read -r key wanted; do
    got=$(value "$key")
    [ "$got" = "$wanted" ] || fail "$key is '$got', expected '$wanted'"
done <<EOF
CFBundleExecutable|$executable
CFBundleIdentifier|$identifier
CFBundlePackageType|BNDL
CFBundleInfoDictionaryVersion|6.0
CFBundleVersion|$version
CFBundleShortVersionString|$version
EOF
for key in CFBundleName CFBundleDevelopmentRegion; do
    [ -n "$(value "$key")" ] || fail "$key is missing or empty"
done
# macOS accepts only these characters in a bundle identifier.
[[ "$(value CFBundleIdentifier)" =~ ^[A-Za-z0-9.-]+$ ]] || fail "CFBundleIdentifier has characters macOS rejects"

[ "$status" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$status"
