#!/bin/sh
# Runs a Windows program under wine64: wine.sh PREFIX PROGRAM [ARGUMENT...]
# in the wine prefix PREFIX (made on first use), quiet, with no sound drivers
# and no display. The wine server and wine's own system programs are started
# here, apart from the program's output, and stay for 10 minutes after the
# last program ends (wineserver -k ends them): started by a program, they
# would keep its standard output open, and a caller that reads it to its end
# would wait for them.
WINEPREFIX=$1
WINEDEBUG=-all
WINEDLLOVERRIDES="winealsa.drv=d;winepulse.drv=d"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
shift
# One caller starts them while the others wait (the lock's descriptor is not
# handed to the server, which would hold the lock for as long as it runs).
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if /usr/lib/wine/wineserver -p600 </dev/null >/dev/null 2>&1 9>&-; then
    /usr/lib/wine/wine64 wineboot.exe </dev/null >/dev/null 2>&1 9>&-
fi
exec 9>&-
exec /usr/lib/wine/wine64 "$@"
