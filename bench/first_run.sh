#!/usr/bin/env bash
# The time from a fresh clone to the suite's first verdict: clones this
# repository's committed HEAD into a temporary directory, runs the README's
# first command there (setup, configure, build the suite and kiv, run the
# suite) and prints the wall time beside its target, with the machine's size
# and load. The Debian packages are taken as present (scripts/setup.sh is
# then a no-op); the clone and the build use no cache.
#
# --compare REV times the same for the commit REV and for HEAD, each from a
# fresh clone, interleaved (REV, HEAD, REV, ...) three times each so that a
# change of load falls on both, and prints every run, the medians and the
# ratio HEAD / REV of wall time and of CPU time (user + sys of everything the
# command ran; load on a shared machine moves it far less than wall time).
#
# Usage: bench/first_run.sh [--strict]   (--strict: exit 1 past the target)
#        bench/first_run.sh --compare REV
set -euo pipefail

usage() {
  echo "usage: bench/first_run.sh [--strict | --compare REV]" >&2
  exit 2
}

strict=0
compare=""
case "${1:-}" in
  "") ;;
  --strict) strict=1 ;;
  --compare) [ $# = 2 ] || usage; compare="$2" ;;
  *) usage ;;
esac

readonly target_seconds=30
readonly rounds=3
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vc-first-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

load() { cut -d' ' -f1 /proc/loadavg; }

# first_run REV NAME: clones REV fresh into $work/NAME, times the first
# command there and prints "WALL CPU LOAD_AT_START"; the command's output is
# left in $work/NAME.log. Exits the script when the command fails.
first_run() {
  local rev="$1" name="$2"
  rm -rf "${work:?}/$name"
  git clone --quiet --no-hardlinks "$root" "$work/$name"
  git -C "$work/$name" checkout --quiet --detach "$rev"
  local load_at_start
  load_at_start="$(load)"
  # The user and sys times count every process the command waited for:
  # cmake, ninja and each compiler and linker.
  local TIMEFORMAT='%R %U %S' status=0
  { time bash "$work/$name/scripts/run-suite.sh" >"$work/$name.log" 2>&1 || status=$?; } \
    2>"$work/$name.time"
  if [ "$status" != 0 ]; then
    echo "bench/first_run.sh: the first run of $rev failed; its output:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  awk -v l="$load_at_start" '{ printf "%.1f %.1f %s\n", $1, $2 + $3, l }' "$work/$name.time"
  rm -rf "${work:?}/$name"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

machine() {
  local memory
  memory="$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  printf '%s, %s CPUs, %s RAM' "$(date -u +%Y-%m-%d)" "$(nproc)" "$memory"
}

bash "$root/scripts/setup.sh"  # present before the clock starts, as the figure assumes

if [ -n "$compare" ]; then
  base="$(git -C "$root" rev-parse --short "$compare^{commit}")"
  head="$(git -C "$root" rev-parse --short HEAD)"
  : >"$work/base.runs"
  : >"$work/head.runs"
  printf 'first verdict on a fresh clone, %s against %s (%s rounds, interleaved)\n' \
    "$head" "$base" "$rounds"
  printf '  %-8s %8s %8s %6s\n' commit wall/s cpu/s load
  for round in $(seq "$rounds"); do
    for tree in base head; do
      rev="${!tree}"
      read -r wall cpu load_at_start < <(first_run "$rev" "$tree-$round")
      echo "$wall $cpu" >>"$work/$tree.runs"
      printf '  %-8s %8s %8s %6s\n' "$rev" "$wall" "$cpu" "$load_at_start"
    done
  done
  for tree in base head; do
    read -r "${tree}_wall" < <(cut -d' ' -f1 "$work/$tree.runs" | median)
    read -r "${tree}_cpu" < <(cut -d' ' -f2 "$work/$tree.runs" | median)
  done
  printf 'medians: %s %s s wall, %s s CPU; %s %s s wall, %s s CPU\n' \
    "$base" "$base_wall" "$base_cpu" "$head" "$head_wall" "$head_cpu"
  awk -v hw="$head_wall" -v bw="$base_wall" -v hc="$head_cpu" -v bc="$base_cpu" \
    'BEGIN { printf "ratio %s: wall %.2fx, CPU %.2fx\n", "HEAD / REV", hw / bw, hc / bc }'
  printf '  %s; load average %s at the end\n' "$(machine)" "$(load)"
  exit 0
fi

read -r seconds cpu load_at_start < <(first_run HEAD clone)
verdict="$(awk -v s="$seconds" -v t="$target_seconds" 'BEGIN { print (s <= t) ? "ok" : "MISSED" }')"
printf 'first verdict on a fresh clone: %s s (target <= %s s) %s\n' "$seconds" "$target_seconds" "$verdict"
printf '  %s; commit %s; CPU %s s; %s; load average %s at start, %s at end\n' \
  "$(tail -n 1 "$work/clone.log")" "$(git -C "$root" rev-parse --short HEAD)" "$cpu" \
  "$(machine)" "$load_at_start" "$(load)"
if [ "$strict" = 1 ] && [ "$verdict" != ok ]; then exit 1; fi
exit 0
