#!/bin/sh
# Runs a Windows program under wine64: wine.sh PREFIX PROGRAM [ARGUMENT...]
# in the wine prefix PREFIX (made on first use), quiet, with no sound drivers
# and no display. The wine server is started here, apart from the program's
# output: one that a program starts keeps that program's standard output
# open, and a caller reading it to its end would wait for the server to quit.
WINEPREFIX=$1
WINEDEBUG=-all
WINEDLLOVERRIDES="winealsa.drv=d;winepulse.drv=d"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
shift
/usr/lib/wine/wineserver -p10 </dev/null >/dev/null 2>&1
exec /usr/lib/wine/wine64 "$@"
