#!/usr/bin/env bash
# The time from a fresh clone to the suite's first verdict: clones this
# repository's committed HEAD into a temporary directory, runs the README's
# first command there (setup, configure, build the suite and kiv, run the
# suite) and prints the wall time beside its target, with the machine's size
# and load. The Debian packages are taken as present (scripts/setup.sh is
# then a no-op); the clone and the build use no cache.
#
# Usage: bench/first_run.sh [--strict]   (--strict: exit 1 past the target)
set -euo pipefail

strict=0
case "${1:-}" in
  "") ;;
  --strict) strict=1 ;;
  *) echo "usage: bench/first_run.sh [--strict]" >&2; exit 2 ;;
esac

readonly target_seconds=60
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vc-first-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/setup.sh"  # present before the clock starts, as the figure assumes
git clone --quiet --no-hardlinks "$root" "$work/clone"
load_at_start="$(cut -d' ' -f1 /proc/loadavg)"
start="$(date +%s.%N)"
if ! bash "$work/clone/scripts/run-suite.sh" >"$work/run.log" 2>&1; then
  echo "bench/first_run.sh: the first run failed; its output:" >&2
  cat "$work/run.log" >&2
  exit 1
fi
end="$(date +%s.%N)"

seconds="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }')"
verdict="$(awk -v s="$seconds" -v t="$target_seconds" 'BEGIN { print (s <= t) ? "ok" : "MISSED" }')"
memory="$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
printf 'first verdict on a fresh clone: %s s (target <= %s s) %s\n' "$seconds" "$target_seconds" "$verdict"
printf '  %s; commit %s; %s, %s CPUs, %s RAM; load average %s at start, %s at end\n' \
  "$(tail -n 1 "$work/run.log")" "$(git -C "$root" rev-parse --short HEAD)" \
  "$(date -u +%Y-%m-%d)" "$(nproc)" "$memory" "$load_at_start" "$(cut -d' ' -f1 /proc/loadavg)"
if [ "$strict" = 1 ] && [ "$verdict" != ok ]; then exit 1; fi
exit 0
