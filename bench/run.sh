#!/usr/bin/env bash
# The project's speed figures, side by side with their targets:
#   1. the suite's wall time against the sum of its seventeen kiv runs, each
#      kind of run measured alone and multiplied by how often the suite makes it;
#   2. `kiv hook-idle` on the emission path and on the equal-sentinel path
#      against spawning /bin/true;
#   3. capturing 64 MiB from a child's stdout and stderr through run_child
#      against cat piping the same bytes to /dev/null, and the capturer's
#      peak memory against the output's size.
# Times are hyperfine medians; for commands run through sh, hyperfine
# subtracts the shell's own start-up, and `exec` keeps sh from forking.
#
# Usage, from the repo root after `cmake --build --preset default`:
#   bench/run.sh            print the figures (exit 0 even if a target is missed)
#   bench/run.sh --strict   exit 1 when a target is missed
# KIV_BIN=/path/to/kiv benchmarks another kiv. Exits 2 when hyperfine is missing.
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
cmake --build --preset default --target capture_bench >/dev/null
capture_bench="$bin/capture_bench"

# Other work on the machine skews every figure; the report shows the load.
load_at_start="$(cut -d' ' -f1 /proc/loadavg)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vc-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Every kiv run below must take the path it is named after.
unset KIV_ECHO_COMMUNE

readonly installed=1.10.10 previous=1.10.9 capture_bytes=$((64 * 1024 * 1024))

# --- test homes, laid out as the suite's fixtures lay them out ------------

q() { printf '%q' "$1"; }

write_changelog() {
  printf '%s\n' '# Changelog' '' \
    '## [1.10.10] - 2026-05-16' '' '- Multi-step test entry for 1.10.10.' '' \
    '## [1.10.9] - 2026-05-15' '' '- Entry for 1.10.9.' '' \
    '## [1.10.8] - 2026-05-14' '' '- Entry for 1.10.8.' '' \
    '## [1.10.7] - 2026-05-13' '' '- Entry for 1.10.7.' '' \
    '## [1.10.6] - 2026-05-12' '' '- Entry for 1.10.6.' '' \
    '## [1.10.5] - 2026-05-11' '' '- Entry for 1.10.5.' >"$1/CHANGELOG.md"
}

make_perch() {
  local dir="$1/kivery/test-kiv"
  mkdir -p "$dir"
  : >"$dir/ready"
  printf '{"kiv_id":"test-kiv","started":"2026-05-17 00:00:00 PDT","pid":%d,"parent_pid":%d,"mode":"listen","session_id":"test-session","state":"listener","project_history":[]}' \
    $$ $$ >"$dir/info.json"
}

sentinel_command() {  # the shell command that sets home $1's sentinel to version $2
  printf "printf '{\"version\":\"%s\"}' > %s" "$2" "$(q "$1/last-seen-version.json")"
}

# new_home NAME [perch] [sentinel VERSION]: a home with the fixture changelog.
new_home() {
  local home="$work/$1"
  shift
  mkdir -p "$home"
  write_changelog "$home"
  while [ $# -gt 0 ]; do
    case "$1" in
      perch) make_perch "$home"; shift ;;
      sentinel) printf '{"version":"%s"}' "$2" >"$home/last-seen-version.json"; shift 2 ;;
    esac
  done
  printf '%s' "$home"
}

payload() {  # writes payload text $2 to file $1, no trailing line feed
  printf '%s' "$2" >"$work/$1"
  printf '%s' "$work/$1"
}

session_payload="$(payload session.json '{"session_id":"test-session"}')"
active_payload="$(payload active.json '{"session_id":"test-session","stop_hook_active":true}')"
empty_payload="$(payload empty.json '{}')"

# The sh command that runs kiv hook-idle for home $1 with payload file $2.
hook() {
  printf 'QRX_HOME=%s ZEDODE_PLUGIN_ROOT=%s QRX_OVERRIDE_PKG_VERSION=%s %sexec %s hook-idle < %s' \
    "$(q "$1")" "$(q "$1")" "$installed" "${3:-}" "$(q "$kiv")" "$(q "$2")"
}

remind() {  # kiv version-remind [ARG] for home $1
  printf 'QRX_HOME=%s exec %s version-remind %s < /dev/null' "$(q "$1")" "$(q "$kiv")" "${2:-}"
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

# median NAME [ROW]: the median in seconds of benchmark ROW (from 1) of NAME.
# Fields are counted from the end, so commas inside a quoted command are harmless.
median() {
  awk -F, -v row="${2:-1}" 'NR == row + 1 { print $(NF - 4) }' "$work/$1.csv"
}

quick=(--warmup 5 --min-runs 30 --max-runs 100)

# Sanity: each prepared home must really take its path, or the figures lie.
expect_file() {
  if [ "$(cat "$1" 2>/dev/null)" != "$2" ]; then
    echo "bench/run.sh: after a trial run, $1 holds '$(cat "$1" 2>/dev/null)', expected '$2'" >&2
    exit 1
  fi
}

# Emission: spool created, one row inserted, sentinel rewritten. Measured in
# one go with /bin/true and the equal-sentinel path, so that the ratios
# compare runs made under the same machine load.
emit_home="$(new_home emit perch)"
emit_prepare="rm -f $(q "$emit_home/kivery/test-kiv/spool.db") && $(sentinel_command "$emit_home" "$previous")"
sh -c "$emit_prepare && $(hook "$emit_home" "$session_payload")"
[ -f "$emit_home/kivery/test-kiv/spool.db" ] || { echo "bench/run.sh: trial emission enqueued nothing" >&2; exit 1; }
expect_file "$emit_home/last-seen-version.json" "{\"version\":\"$installed\"}"
# Equal: the sentinel already holds the installed version; nothing written.
equal_home="$(new_home equal perch sentinel "$installed")"
measure hook "${quick[@]}" --prepare : --prepare "$emit_prepare" --prepare : \
  "exec /bin/true < $(q "$session_payload")" \
  "$(hook "$emit_home" "$session_payload")" \
  "$(hook "$equal_home" "$session_payload")"
[ ! -e "$equal_home/kivery/test-kiv/spool.db" ] || { echo "bench/run.sh: equal path enqueued" >&2; exit 1; }
expect_file "$equal_home/last-seen-version.json" "{\"version\":\"$installed\"}"

# Record: missing sentinel (first install) rewritten, nothing enqueued; the
# two malformed-sentinel runs take the same path.
record_home="$(new_home record perch)"
record_prepare="rm -f $(q "$record_home/last-seen-version.json")"
measure record "${quick[@]}" --prepare "$record_prepare" "$(hook "$record_home" "$session_payload")"
expect_file "$record_home/last-seen-version.json" "{\"version\":\"$installed\"}"

# Guards: stop_hook_active in the payload, KIV_ECHO_COMMUNE in the environment.
guard_home="$(new_home guard perch sentinel "$previous")"
measure guards "${quick[@]}" "$(hook "$guard_home" "$active_payload")" \
  "$(hook "$guard_home" "$session_payload" "KIV_ECHO_COMMUNE=1 ")"
expect_file "$guard_home/last-seen-version.json" "{\"version\":\"$previous\"}"

# No perch: older sentinel, no kivery, payload without a session.
no_perch_home="$(new_home no-perch sentinel "$previous")"
measure no_perch "${quick[@]}" "$(hook "$no_perch_home" "$empty_payload")"
expect_file "$no_perch_home/last-seen-version.json" "{\"version\":\"$previous\"}"

# version-remind: a valid version recorded, then the two refusals.
remind_home="$(new_home remind sentinel "$installed")"
measure remind "${quick[@]}" --prepare "$(sentinel_command "$remind_home" "$installed")" \
  "$(remind "$remind_home" "$previous")"
expect_file "$remind_home/last-seen-version.json" "{\"version\":\"$previous\"}"
refuse_home="$(new_home refuse)"
for refusal in "not-a-version:1" ":2"; do
  status=0
  sh -c "$(remind "$refuse_home" "${refusal%:*}") 2>/dev/null" || status=$?
  if [ "$status" != "${refusal#*:}" ]; then
    echo "bench/run.sh: version-remind '${refusal%:*}' exited $status, expected ${refusal#*:}" >&2
    exit 1
  fi
done
measure refuse "${quick[@]}" --ignore-failure "$(remind "$refuse_home" not-a-version)" \
  "$(remind "$refuse_home")"

KIV_BIN="$kiv" "$suite" >"$work/suite.log" 2>&1 || {
  echo "bench/run.sh: the suite fails against $kiv; its output:" >&2
  cat "$work/suite.log" >&2
  exit 1
}
KIV_BIN="$kiv" measure suite --warmup 1 --runs 10 -N "$suite"

produce="$(q "$capture_bench") produce $capture_bytes"
# The third command is no capture: it only fills a string as large as the
# output, the memory cost that any capture keeping its output must pay.
measure capture --warmup 2 --runs 10 \
  "$(q "$capture_bench") capture $produce" "$produce 2>&1 | cat > /dev/null" \
  "$(q "$capture_bench") fill $capture_bytes"
capture_report="$("$capture_bench" capture "$capture_bench" produce "$capture_bytes")"
captured="$(sed -n 's/.*total_bytes=\([0-9]*\).*/\1/p' <<<"$capture_report")"
peak_kib="$(sed -n 's/.*max_rss_kib=\([0-9]*\).*/\1/p' <<<"$capture_report")"
if [ "$captured" != "$capture_bytes" ]; then
  echo "bench/run.sh: captured $captured bytes, expected $capture_bytes" >&2
  exit 1
fi

# --- report ----------------------------------------------------------------

# How many of the suite's kiv runs take each path, and where it was measured.
sum_rows=(
  "emission:7:hook:2"
  "record (first install, 2 malformed):3:record:1"
  "equal sentinel:1:hook:3"
  "stop_hook_active guard:1:guards:1"
  "KIV_ECHO_COMMUNE guard:1:guards:2"
  "no perch:1:no_perch:1"
  "version-remind valid:1:remind:1"
  "version-remind non-semver:1:refuse:1"
  "version-remind missing arg:1:refuse:2"
)
sum=0
runs=0
breakdown=""
for row in "${sum_rows[@]}"; do
  IFS=: read -r label count name index <<<"$row"
  seconds="$(median "$name" "$index")"
  sum="$(awk -v a="$sum" -v c="$count" -v s="$seconds" 'BEGIN { print a + c * s }')"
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
figure "suite wall time" "$(median suite)" "sum of $runs kiv runs" "$sum" 1.3 ms
figure "kiv hook-idle, emission" "$(median hook 2)" "/bin/true" "$(median hook 1)" 5 ms
figure "kiv hook-idle, equal" "$(median hook 3)" "/bin/true" "$(median hook 1)" 1.5 ms
figure "capture 64 MiB (run_child)" "$(median capture 1)" "cat to /dev/null" "$(median capture 2)" 1.5 ms
figure "  fill a 64 MiB string alone" "$(median capture 3)" "cat to /dev/null" "$(median capture 2)" - ms
figure "capture peak memory (VmHWM)" "$(awk -v k="$peak_kib" 'BEGIN { print k / 1024 }')" \
  "output size" 64 1.25 MiB
printf '\nsum of the suite'"'"'s kiv runs (count x median):\n%s' "$breakdown"
memory="$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
printf '\nmedians; kiv %s; %s, %s CPUs, %s RAM; load average %s at start, %s at end\n' \
  "$kiv" "$(date -u +%Y-%m-%d)" "$(nproc)" "$memory" "$load_at_start" "$(cut -d' ' -f1 /proc/loadavg)"

if [ "$strict" = 1 ] && [ "$missed" = 1 ]; then exit 1; fi
exit 0
