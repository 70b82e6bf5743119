#!/usr/bin/env bash
# kiv hook-idle under faults, each figure beside its target:
#   1. 400 kills at random moments of an emission run (SIGKILL after a
#      random delay spread over 1.5 times the run's median length), each
#      followed by a normal run: exactly one row of the change, the sentinel
#      advanced, no temporary file left;
#   2. six hooks at once against a spool held by BEGIN EXCLUSIVE for 40 s:
#      every hook ends within 10 s, and a normal run afterwards delivers once;
#   3. a spool whose write lock is held for 8.7 s while a reader opens a
#      transaction at 8.4 s and keeps it: the hook ends within 10 s;
#   4. a payload whose writer keeps stdin open: the hook ends within 10 s
#      and changes nothing;
#   5. 50 hooks at once, 20 rounds: one row each round;
#   6. as root, 1,000 rounds of version-remind then a stop on a loop-mounted
#      ext4 with whole-second times (128-byte inodes): every replay delivered.
#
# Usage, from anywhere after `cmake --build --preset default`:
#   bench/kiv_faults.sh [KILLS [REPLAYS]]   about three minutes; exit 1 when a target is missed
# KIV_BIN=/path/to/kiv measures another kiv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kiv="${KIV_BIN:-$root/build/bin/kiv}"
if [ ! -x "$kiv" ]; then
  echo "bench/kiv_faults.sh: $kiv is not built; run: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi
cmake --build "$root/build" --target kiv_faults >/dev/null

# The file system with whole-second times, when this shell may mount one.
coarse=""
scratch="$(mktemp -d "${TMPDIR:-/tmp}/kiv-faults-ext4-XXXXXX")"
cleanup() {
  if [ -n "$coarse" ]; then umount "$coarse" || echo "bench/kiv_faults.sh: cannot unmount $coarse" >&2; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null && command -v mount >/dev/null; then
  truncate -s 64M "$scratch/ext4.img"
  mkdir "$scratch/mnt"
  if mkfs.ext4 -q -F -I 128 "$scratch/ext4.img" >/dev/null 2>&1 &&
     mount -o loop "$scratch/ext4.img" "$scratch/mnt"; then
    coarse="$scratch/mnt"
  else
    echo "replay figure skipped: cannot loop-mount an ext4 here" >&2
  fi
else
  echo "replay figure skipped: needs root, mkfs.ext4 and mount" >&2
fi

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$root/build/bin/kiv_faults" "$kiv" "${1:-400}" "$coarse" "${2:-1000}"
