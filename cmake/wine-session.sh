#!/bin/sh
# Starts or stops the Wine session that ctest's Windows tests share:
#   wine-session.sh start WINE64 WINESERVER   a persistent wineserver, and
#                                             Wine's own services, started
#   wine-session.sh stop WINE64 WINESERVER    all of it ended
# WINEPREFIX is taken from the environment. A prefix that does not exist is
# not made here (the build that owns it makes it): nothing is started or
# stopped. What stays running must not hold ctest's output pipes (ctest
# would wait for them to close), so it starts here with its standard streams
# on /dev/null.
set -eu
action=$1 wine64=$2 wineserver=$3
if [ ! -f "${WINEPREFIX:?}/system.reg" ]; then
  echo "no Wine prefix at $WINEPREFIX: no session to $action"
  exit 0
fi
case $action in
  start)
    # Exit status 2: a server already serves this prefix, which is as good.
    status=0
    "$wineserver" -p </dev/null >/dev/null 2>&1 || status=$?
    [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || exit "$status"
    "$wine64" wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w
    ;;
  *)
    echo "usage: wine-session.sh start|stop WINE64 WINESERVER" >&2
    exit 2
    ;;
esac
