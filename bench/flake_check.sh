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
  ctest --preset "$preset" -j2 --repeat "until-fail:$repeats" "$@" >"$log" 2>&1 || status=$?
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
