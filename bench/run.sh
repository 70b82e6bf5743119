#!/usr/bin/env bash
# The project's speed figures, side by side with their targets:
#   1. the suite's wall time against the sum of its seventeen kiv runs, each
#      kind of run measured alone and multiplied by how often the suite makes it,
#      and against its floor: floor_loop, the same seventeen runs with only the
#      work of their cases' frames inline (each home made, laid out by the test
#      kit and removed as its run ends), the two run in turn;
#   2. `kiv hook-idle` on the emission path and on the equal-sentinel path
#      against spawning /bin/true;
#   3. capturing 64 MiB from a child's stdout and stderr through run_child
#      against cat piping the same bytes to /dev/null, and the capturer's
#      peak memory against the output's size;
#   4. the suite against a kiv that floods 200 MiB onto each stream: its
#      peak memory against the bytes kiv wrote, and the size of a failed
#      case's report (pretty, JSON and JUnit).
#
# Times are hyperfine medians; the suite and the capture are also shown by
# their fastest runs, which load on a shared machine skews least. The suite
# and its floor run one after the other, 60 times over, so that a change in
# the machine's load meets both alike. hyperfine gives its commands /dev/null as
# stdin, so kiv gets its payload through bench's stdin_exec, timed in the
# same hyperfine call as `stdin_exec PAYLOAD /bin/true` and as /bin/true
# spawned directly: kiv alone = kiv via stdin_exec - /bin/true via
# stdin_exec + /bin/true. The kiv figures are the median of three rounds
# of such calls, which evens out drift in the machine's load.
#
# Usage, from the repo root after `cmake --build --preset default`:
#   bench/run.sh            print the figures (exit 0 even if a target is missed)
#   bench/run.sh --strict   exit 1 when a target is missed
# KIV_BIN=/path/to/kiv benchmarks another kiv; `taskset -c 2,3 bench/run.sh`
# pins every run to two CPUs. Exits 2 when hyperfine is missing.
set -euo pipefail

strict=0
case "${1:-}" in
  "") ;;
  --strict) strict=1 ;;
  *) echo "usage: bench/run.sh [--strict]" >&2; exit 2 ;;
esac

if ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench/run.sh: hyperfine is missing (Debian package hyperfine; scripts/setup.sh installs it)" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"  # the suite reads its reference file relative to the repo root

bin="$root/build/bin"
suite="$bin/version_changelog"
kiv="${KIV_BIN:-$bin/kiv}"
for program in "$suite" "$kiv"; do
  if [ ! -x "$program" ]; then
    echo "bench/run.sh: $program is not built; run: cmake --preset default && cmake --build --preset default" >&2
    exit 1
  fi
done
cmake --build --preset default --target capture_bench stdin_exec floor_loop >/dev/null
capture_bench="$bin/capture_bench"
stdin_exec="$bin/stdin_exec"
floor_loop="$bin/floor_loop"

# Other work on the machine skews every figure; the report shows the load.
load_at_start="$(cut -d' ' -f1 /proc/loadavg)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vc-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Every kiv run below must take the path it is named after.
unset KIV_ECHO_COMMUNE

readonly installed=1.10.10 previous=1.10.9 capture_bytes=$((64 * 1024 * 1024)) rounds=3

# Quotes $1 as one word for sh and for hyperfine's own command splitting.
q() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

# --- test homes, laid out by the tests' own fixture kit --------------------

cmake --build --preset default --target kiv_home_layout >/dev/null
home_layout="$bin/kiv_home_layout"

# new_home NAME [perch] [sentinel VERSION]: a home with the fixture changelog;
# the perch names this script's process, which outlives every kiv run.
new_home() {
  local home="$work/$1"
  shift
  local layout=(--changelog)
  while [ $# -gt 0 ]; do
    case "$1" in
      perch) layout+=(--perch test-kiv --pid $$); shift ;;
      sentinel) layout+=(--sentinel "$2"); shift 2 ;;
    esac
  done
  "$home_layout" "$home" "${layout[@]}"
  printf '%s' "$home"
}

payload() {  # writes payload text $2 to file $1, no trailing line feed
  printf '%s' "$2" >"$work/$1"
  printf '%s' "$work/$1"
}

session_payload="$(payload session.json '{"session_id":"test-session"}')"
active_payload="$(payload active.json '{"session_id":"test-session","stop_hook_active":true}')"
empty_payload="$(payload empty.json '{}')"
no_payload=/dev/null

# A hyperfine prepare command (run without a shell) that runs sh script $1.
prepare() { printf 'sh -c %s' "$(q "$1")"; }

# The script that sets home $1's sentinel to version $2.
set_sentinel() { printf '%s %s --sentinel %s' "$(q "$home_layout")" "$(q "$1")" "$(q "$2")"; }

# kiv with payload file $1, environment assignments and arguments after it.
kiv_run() {
  local payload="$1"
  shift
  printf '%s %s' "$(q "$stdin_exec")" "$(q "$payload")"
  local word
  for word in "$@"; do
    case "$word" in
      kiv) printf ' %s' "$(q "$kiv")" ;;
      *) printf ' %s' "$(q "$word")" ;;
    esac
  done
}

# kiv hook-idle for home $1 with payload file $2; further assignments follow.
hook() {
  local home="$1" payload="$2"
  shift 2
  kiv_run "$payload" "QRX_HOME=$home" "ZEDODE_PLUGIN_ROOT=$home" \
    "QRX_OVERRIDE_PKG_VERSION=$installed" "$@" kiv hook-idle
}

remind() {  # kiv version-remind [ARG] for home $1
  kiv_run "$no_payload" "QRX_HOME=$1" kiv version-remind ${2:+"$2"}
}

# --- measuring -------------------------------------------------------------

# measure NAME ARGS...: runs hyperfine ARGS into $work/NAME.csv.
measure() {
  local name="$1"
  shift
  echo "measuring $name ..." >&2
  # hyperfine's warnings (short commands, outliers) would bury the table.
  if ! hyperfine --style none --export-csv "$work/$name.csv" "$@" >/dev/null 2>"$work/$name.log"; then
    cat "$work/$name.log" >&2
    exit 1
  fi
}

# column NAME ROW BACK: field BACK from the end of benchmark ROW (from 1) of
# NAME's CSV (command,mean,stddev,median,user,system,min,max). Fields are
# counted from the end, so commas inside a quoted command are harmless.
column() {
  awk -F, -v row="$2" -v back="$3" 'NR == row + 1 { print $(NF - back) }' "$work/$1.csv"
}
# median NAME [ROW] and fastest NAME [ROW]: the median and the minimum in
# seconds of benchmark ROW (from 1) of NAME.
median() { column "$1" "${2:-1}" 4; }
fastest() { column "$1" "${2:-1}" 1; }

# middle: the median of the numbers on stdin, one a line.
middle() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure_kiv NAME PREPARE COMMAND [PREPARE COMMAND...] [-- HYPERFINE_OPTION...]:
# times each COMMAND after its sh script PREPARE ("" for none), after the
# two /bin/true references: benchmark 1 spawns it directly, benchmark 2
# through stdin_exec. Runs $rounds calls, NAME.1 to NAME.N.
measure_kiv() {
  local name="$1"
  shift
  local prepares=(--prepare /bin/true --prepare /bin/true)
  local commands=(/bin/true "$(q "$stdin_exec") $(q "$session_payload") /bin/true")
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    prepares+=(--prepare "$(if [ -n "$1" ]; then prepare "$1"; else echo /bin/true; fi)")
    commands+=("$2")
    shift 2
  done
  [ $# -eq 0 ] || shift
  local round
  for round in $(seq "$rounds"); do
    measure "$name.$round" -N --warmup 3 --min-runs 20 --max-runs 60 "$@" \
      "${prepares[@]}" "${commands[@]}"
  done
}

# alone NAME ROW [STAT]: benchmark ROW (from 3) of measure_kiv NAME as a
# direct spawn, by STAT (median, the default, or fastest) of each round; the
# median over the rounds.
alone() {
  local round stat="${3:-median}"
  for round in $(seq "$rounds"); do
    awk -v s="$("$stat" "$1.$round" 1)" -v t="$("$stat" "$1.$round" 2)" \
      -v k="$("$stat" "$1.$round" "$2")" 'BEGIN { print s + k - t }'
  done | middle
}

# in_turns NAME RUNS COMMAND...: runs the COMMANDs one after the other, RUNS
# times over after two warm-up turns, each run timed by hyperfine alone;
# NAME.K holds the seconds of COMMAND K's runs, a line each.
in_turns() {
  local name="$1" runs="$2"
  shift 2
  echo "measuring $name in turns ..." >&2
  local turn k command
  for turn in $(seq -1 "$runs"); do
    k=0
    for command in "$@"; do
      k=$((k + 1))
      if ! hyperfine -N --runs 1 --style none --export-csv "$work/$name.run.csv" "$command" \
        >/dev/null 2>"$work/$name.log"; then
        cat "$work/$name.log" >&2
        exit 1
      fi
      [ "$turn" -le 0 ] || awk -F, 'NR == 2 { print $2 }' "$work/$name.run.csv" >>"$work/$name.$k"
    done
  done
}
# turns_of NAME K [STAT]: the median (or with STAT fastest, the least) of
# in_turns NAME's runs of command K, in seconds.
turns_of() {
  if [ "${3:-median}" = fastest ]; then sort -g "$work/$1.$2" | head -1; else middle <"$work/$1.$2"; fi
}

spawn_true() {  # /bin/true spawned directly, the median over the hook rounds
  local round
  for round in $(seq "$rounds"); do median "hook.$round" 1; done | middle
}

# Sanity: each prepared home must really take its path, or the figures lie.
expect_file() {
  if [ "$(cat "$1" 2>/dev/null)" != "$2" ]; then
    echo "bench/run.sh: after the runs, $1 holds '$(cat "$1" 2>/dev/null)', expected '$2'" >&2
    exit 1
  fi
}

# Emission: spool created, one row inserted, sentinel rewritten.
emit_home="$(new_home emit perch)"
emit_spool="$emit_home/kivery/test-kiv/spool.db"
emit_prepare="rm -f $(q "$emit_spool") && $(set_sentinel "$emit_home" "$previous")"
# Equal: the sentinel already holds the installed version; nothing written.
equal_home="$(new_home equal perch sentinel "$installed")"
measure_kiv hook "$emit_prepare" "$(hook "$emit_home" "$session_payload")" \
  "" "$(hook "$equal_home" "$session_payload")"
[ -f "$emit_spool" ] || { echo "bench/run.sh: emission enqueued nothing" >&2; exit 1; }
expect_file "$emit_home/last-seen-version.json" "{\"version\":\"$installed\"}"
[ ! -e "$equal_home/kivery/test-kiv/spool.db" ] || { echo "bench/run.sh: equal path enqueued" >&2; exit 1; }
expect_file "$equal_home/last-seen-version.json" "{\"version\":\"$installed\"}"

# Record: missing sentinel (first install) rewritten, nothing enqueued; the
# two malformed-sentinel runs take the same path.
record_home="$(new_home record perch)"
measure_kiv record "rm -f $(q "$record_home/last-seen-version.json")" \
  "$(hook "$record_home" "$session_payload")"
expect_file "$record_home/last-seen-version.json" "{\"version\":\"$installed\"}"

# Guards: stop_hook_active in the payload, KIV_ECHO_COMMUNE in the environment;
# and no perch: older sentinel, no kivery, payload without a session.
guard_home="$(new_home guard perch sentinel "$previous")"
no_perch_home="$(new_home no-perch sentinel "$previous")"
measure_kiv skips "" "$(hook "$guard_home" "$active_payload")" \
  "" "$(hook "$guard_home" "$session_payload" KIV_ECHO_COMMUNE=1)" \
  "" "$(hook "$no_perch_home" "$empty_payload")"
expect_file "$guard_home/last-seen-version.json" "{\"version\":\"$previous\"}"
expect_file "$no_perch_home/last-seen-version.json" "{\"version\":\"$previous\"}"

# version-remind: a valid version recorded, then the two refusals.
remind_home="$(new_home remind sentinel "$installed")"
refuse_home="$(new_home refuse)"
for refusal in "not-a-version:1" ":2"; do
  status=0
  sh -c "$(remind "$refuse_home" "${refusal%:*}") 2>/dev/null" || status=$?
  if [ "$status" != "${refusal#*:}" ]; then
    echo "bench/run.sh: version-remind '${refusal%:*}' exited $status, expected ${refusal#*:}" >&2
    exit 1
  fi
done
measure_kiv remind "$(set_sentinel "$remind_home" "$installed")" "$(remind "$remind_home" "$previous")" \
  "" "$(remind "$refuse_home" not-a-version)" "" "$(remind "$refuse_home")" -- --ignore-failure
expect_file "$remind_home/last-seen-version.json" "{\"version\":\"$previous\"}"
[ ! -e "$refuse_home/last-seen-version.json" ] || { echo "bench/run.sh: a refusal wrote the sentinel" >&2; exit 1; }

KIV_BIN="$kiv" "$suite" >"$work/suite.log" 2>&1 || {
  echo "bench/run.sh: the suite fails against $kiv; its output:" >&2
  cat "$work/suite.log" >&2
  exit 1
}
"$floor_loop" "$kiv" || {
  echo "bench/run.sh: the floor loop's kiv runs did not end as the suite's cases expect" >&2
  exit 1
}
KIV_BIN="$kiv" in_turns suite 60 "$suite" "$(q "$floor_loop") $(q "$kiv")"

# The third command is no capture: it only fills a string as large as the
# output, the memory cost that any capture keeping its output must pay.
produce="$(q "$capture_bench") produce $capture_bytes"
measure capture --warmup 2 --runs 20 \
  "$(q "$capture_bench") capture $produce" "$produce 2>&1 | cat > /dev/null" \
  "$(q "$capture_bench") fill $capture_bytes"
capture_report="$("$capture_bench" capture "$capture_bench" produce "$capture_bytes")"
captured="$(sed -n 's/.*total_bytes=\([0-9]*\).*/\1/p' <<<"$capture_report")"
peak_kib="$(sed -n 's/.* max_rss_kib=\([0-9]*\).*/\1/p' <<<"$capture_report")"
if [ "$captured" != "$capture_bytes" ]; then
  echo "bench/run.sh: captured $captured bytes, expected $capture_bytes" >&2
  exit 1
fi

# A kiv that writes 200 MiB to each stream and nothing else: every case
# fails, each judging all 400 MiB. first_install's message shows both streams.
readonly flood_bytes=$((400 * 1024 * 1024))
printf '#!/bin/sh\nexec %s produce %d\n' "$(q "$capture_bench")" "$flood_bytes" >"$work/flood-kiv"
chmod +x "$work/flood-kiv"
flood_case=first_install_silent_writes_sentinel
flood_figures() {  # FORMAT: prints "REPORT_BYTES JUNIT_BYTES PEAK_KIB" of one flooded case
  local report
  report="$(KIV_BIN="$work/flood-kiv" "$capture_bench" capture "$suite" --exact "$flood_case" \
    --format "$1" --junit "$work/flood.xml" 2>/dev/null || true)"
  printf '%s %s %s\n' "$(sed -n 's/.*stdout_bytes=\([0-9]*\).*/\1/p' <<<"$report")" \
    "$(wc -c <"$work/flood.xml")" "$(sed -n 's/.*child_max_rss_kib=\([0-9]*\).*/\1/p' <<<"$report")"
}
read -r flood_pretty flood_junit flood_peak_pretty <<<"$(flood_figures pretty)"
read -r flood_json _ flood_peak_json <<<"$(flood_figures json)"
flood_suite="$(KIV_BIN="$work/flood-kiv" "$capture_bench" capture "$suite" 2>/dev/null || true)"
flood_peak_suite="$(sed -n 's/.*child_max_rss_kib=\([0-9]*\).*/\1/p' <<<"$flood_suite")"
flood_suite_report="$(sed -n 's/.*stdout_bytes=\([0-9]*\).*/\1/p' <<<"$flood_suite")"

# --- report ----------------------------------------------------------------

# How many of the suite's kiv runs take each path, and where it was measured.
sum_rows=(
  "emission:7:hook:3"
  "record (first install, 2 malformed):3:record:3"
  "equal sentinel:1:hook:4"
  "stop_hook_active guard:1:skips:3"
  "KIV_ECHO_COMMUNE guard:1:skips:4"
  "no perch:1:skips:5"
  "version-remind valid:1:remind:3"
  "version-remind non-semver:1:remind:4"
  "version-remind missing arg:1:remind:5"
)
sum=0
sum_fastest=0
runs=0
breakdown=""
for row in "${sum_rows[@]}"; do
  IFS=: read -r label count name index <<<"$row"
  seconds="$(alone "$name" "$index")"
  sum="$(awk -v a="$sum" -v c="$count" -v s="$seconds" 'BEGIN { print a + c * s }')"
  sum_fastest="$(awk -v a="$sum_fastest" -v c="$count" -v s="$(alone "$name" "$index" fastest)" \
    'BEGIN { print a + c * s }')"
  runs=$((runs + count))
  breakdown+="$(awk -v l="$label" -v c="$count" -v s="$seconds" \
    'BEGIN { printf "  %-38s %2d x %8.2f ms = %8.2f ms", l, c, s * 1000, c * s * 1000 }')"$'\n'
done

missed=0
# figure LABEL MEASURED BASELINE_LABEL BASELINE LIMIT UNIT: one table line.
# A LIMIT of "-" marks a line shown for explanation, with no target.
figure() {
  local verdict=""
  if [ "$5" != - ]; then
    verdict="$(awk -v m="$2" -v b="$4" -v t="$5" 'BEGIN { print (m / b <= t) ? "ok" : "MISSED" }')"
    [ "$verdict" = ok ] || missed=1
  fi
  awk -v l="$1" -v m="$2" -v bl="$3" -v b="$4" -v t="$5" -v u="$6" -v v="$verdict" 'BEGIN {
    f = (u == "MiB") ? 1 : 1000
    target = (t == "-") ? "      -" : sprintf("<= %.2fx", t)
    printf "%-30s %10.2f %-3s  %-24s %10.2f %-3s  %6.2fx  %s  %s\n",
      l, m * f, u, bl, b * f, u, m / b, target, v }'
}

printf '\n%-30s %14s  %-24s %14s  %7s  %8s\n' figure measured baseline "" ratio target
figure "suite wall time" "$(turns_of suite 1)" "sum of $runs kiv runs" "$sum" 1.3 ms
figure "suite against its floor" "$(turns_of suite 1)" "floor loop, same runs" \
  "$(turns_of suite 2)" 1.05 ms
figure "kiv hook-idle, emission" "$(alone hook 3)" "/bin/true" "$(spawn_true)" 5 ms
figure "kiv hook-idle, equal" "$(alone hook 4)" "/bin/true" "$(spawn_true)" 1.5 ms
figure "capture 64 MiB (run_child)" "$(median capture 1)" "cat to /dev/null" "$(median capture 2)" 1.5 ms
figure "  fill a 64 MiB string alone" "$(median capture 3)" "cat to /dev/null" "$(median capture 2)" - ms
# On a shared machine a burst of load skews medians; the fastest runs show
# what the code costs when nothing else gets in the way.
figure "  suite, fastest runs" "$(turns_of suite 1 fastest)" "sum of fastest kiv runs" \
  "$sum_fastest" - ms
figure "  suite, fastest runs" "$(turns_of suite 1 fastest)" "fastest floor loop" \
  "$(turns_of suite 2 fastest)" - ms
figure "  capture, fastest runs" "$(fastest capture 1)" "fastest cat" "$(fastest capture 2)" - ms
figure "capture peak memory (VmHWM)" "$(awk -v k="$peak_kib" 'BEGIN { print k / 1024 }')" \
  "output size" 64 1.25 MiB
# The flood targets are absolute: peak <= 1.5 x the 400 MiB kiv wrote + 32 MiB
# (632 MiB), and a failed case's report <= 256 KiB.
figure "flood: suite peak memory" "$(awk -v k="$flood_peak_suite" 'BEGIN { print k / 1024 }')" \
  "1.5 x 400 MiB + 32 MiB" 632 1 MiB
figure "flood: one case, pretty" "$(awk -v k="$flood_peak_pretty" 'BEGIN { print k / 1024 }')" \
  "1.5 x 400 MiB + 32 MiB" 632 1 MiB
figure "flood: one case, json+junit" "$(awk -v k="$flood_peak_json" 'BEGIN { print k / 1024 }')" \
  "1.5 x 400 MiB + 32 MiB" 632 1 MiB
figure "flood: failed report, pretty" "$(awk -v b="$flood_pretty" 'BEGIN { print b / 1048576 }')" \
  "256 KiB" 0.25 1 MiB
figure "flood: failed report, json" "$(awk -v b="$flood_json" 'BEGIN { print b / 1048576 }')" \
  "256 KiB" 0.25 1 MiB
figure "flood: failed report, junit" "$(awk -v b="$flood_junit" 'BEGIN { print b / 1048576 }')" \
  "256 KiB" 0.25 1 MiB
figure "  whole flooded suite report" "$(awk -v b="$flood_suite_report" 'BEGIN { print b / 1048576 }')" \
  "16 x 256 KiB" 4 - MiB
printf '\nsum of the suite'"'"'s kiv runs (count x median):\n%s' "$breakdown"
memory="$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
commit="$(git describe --always --dirty 2>/dev/null || echo unknown)"
printf '\nmedians unless marked fastest; kiv %s at %s; %s, %s CPUs, %s RAM; load average %s at start, %s at end\n' \
  "$kiv" "$commit" "$(date -u +%Y-%m-%d)" "$(nproc)" "$memory" "$load_at_start" \
  "$(cut -d' ' -f1 /proc/loadavg)"

if [ "$strict" = 1 ] && [ "$missed" = 1 ]; then exit 1; fi
exit 0
