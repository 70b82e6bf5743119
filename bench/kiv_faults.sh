#!/usr/bin/env bash
# kiv hook-idle under faults, each figure beside its target:
#   1. 400 kills at random moments of an emission run (SIGKILL after a
#      random delay spread over 1.5 times the run's median length), each
#      followed by a normal run: exactly one row of the change, the sentinel
#      advanced, no temporary file left;
#   2. six hooks at once against a spool held by BEGIN EXCLUSIVE for 40 s:
#      every hook ends within 10 s, and a normal run afterwards delivers once;
#   3. 50 hooks at once, 20 rounds: one row each round.
#
# Usage, from anywhere after `cmake --build --preset default`:
#   bench/kiv_faults.sh [KILLS]     about a minute; exit 1 when a target is missed
# KIV_BIN=/path/to/kiv measures another kiv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kiv="${KIV_BIN:-$root/build/bin/kiv}"
if [ ! -x "$kiv" ]; then
  echo "bench/kiv_faults.sh: $kiv is not built; run: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi
cmake --build "$root/build" --target kiv_faults >/dev/null
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$root/build/bin/kiv_faults" "$kiv" "${1:-400}"
