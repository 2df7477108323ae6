#!/bin/sh
# Runs a Windows program under wine64 in the build's own prefix, quietly and
# without a display: wine-run.sh PREFIX PROGRAM [ARGS...]. The first run
# creates the prefix (no Mono or Gecko: nothing here needs .NET or HTML).
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -x "$server" ] || server=$(command -v wineserver)
mkdir -p "$WINEPREFIX"
# Wine's services start with the first program a server runs and inherit its
# output, which ctest then waits on until they exit. So a new server (kept a
# minute past its last program) gets its services from wineboot, apart from
# the program's output; -p fails when a server already runs. The lock is
# not handed on to the server.
flock -o "$WINEPREFIX/.boot" sh -c 'if "$2" -p60 2>/dev/null; then "$1" wineboot; fi' sh "$wine" "$server" \
    </dev/null >/dev/null 2>&1
exec "$wine" "$@"
