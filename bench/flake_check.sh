#!/usr/bin/env bash
# Repeats test stages on a loaded machine, to find tests that can fail by
# timing alone before CI does. Busy loops (bounded in time, stopped on exit)
# take CPUs away while ctest runs each test again and again until it fails.
#
#   bench/flake_check.sh                    the four stages CI relies on:
#                                           tsan (unit|suite) x20, asan x8, default x8,
#                                           windows x4 (under Wine: the Windows tests,
#                                           and the Linux suite judging kiv.exe)
#   bench/flake_check.sh tsan 20 -L 'unit|suite'
#                                           one preset, N repeats, more ctest arguments
#   FLAKE_LOOPS=0 bench/flake_check.sh ...  without load (the default is 2 loops)
#
# Each stage's preset is configured and built first. Prints one line per
# stage (runs, failures, time) and exits 1 when any stage failed.
set -euo pipefail
cd "$(dirname "$0")/.."

loops=${FLAKE_LOOPS:-2}
# No loop outlives this many seconds, even if this script is killed.
loop_limit=${FLAKE_LOOP_LIMIT:-7200}

pids=()
stop_loops() {
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
  pids=()
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_loops() {
  for _ in $(seq 1 "$loops"); do
    timeout "$loop_limit" sh -c 'while :; do :; done' &
    pids+=($!)
  done
}

summary=()
failed=0

# windows_session start|stop: the Wine session of build-windows, as ctest's
# fixture keeps it (the wine64 loader is off PATH; its package says where).
windows_session() {
  local wine64
  wine64=$(dpkg -L wine64 | grep -E '/wine64$' | head -n 1)
  WINEPREFIX=$PWD/build-windows/wineprefix WINEDEBUG=-all \
    sh cmake/wine-session.sh "$1" "$wine64" "$(dirname "$wine64")/wineserver"
}

# stage PRESET REPEATS [CTEST ARGS...]
stage() {
  local preset=$1 repeats=$2
  shift 2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >&2
  local log
  log=$(mktemp)
  start_loops
  local started=$SECONDS status=0
  local wine_session=()
  if [ "$preset" = windows ]; then
    # ctest would repeat the Wine session's start and stop tests too, and a
    # stop could end the wineserver under a test still repeating: one
    # session serves the whole stage instead.
    wine_session=(-E '^wine\.session_' -FA wine_session)
    windows_session start
  fi
  ctest --preset "$preset" -j2 --repeat "until-fail:$repeats" "${wine_session[@]}" "$@" \
    >"$log" 2>&1 || status=$?
  [ "$preset" != windows ] || windows_session stop
  local took=$((SECONDS - started))
  stop_loops
  # ctest counts each test once however often it ran; a failing run ends
  # that test's repeats, so the failures are the tests that failed.
  local tests failures
  tests=$(grep -Eo 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?')
  failures=$(grep -Eo '[0-9]+ tests failed out of' "$log" | grep -Eo '^[0-9]+' || echo '?')
  local line="$preset x$repeats ($loops busy loops) $*: $tests tests, $failures failed, ${took}s"
  if [ "$status" -ne 0 ]; then
    failed=1
    line+=" — log kept: $log"
    grep -E '^\s+[0-9]+ - ' "$log" | sed 's/^/    /' >&2 || true
  else
    rm -f "$log"
  fi
  summary+=("$line")
  echo "$line"
}

if [ $# -gt 0 ]; then
  stage "$@"
else
  stage tsan 20 -L 'unit|suite'
  stage asan 8
  stage default 8
  # After default: the Windows stage's Linux suite is build/bin/version_changelog.
  stage windows 4
fi

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
