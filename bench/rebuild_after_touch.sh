#!/usr/bin/env bash
# What a contributor waits for after changing one file: clones the committed
# HEAD into a temporary directory, builds the suite and kiv there once (the
# README's first command without the run), then for each file touches it and
# times the rebuild of the suite and kiv, twice, printing wall and CPU time
# (user + sys of ninja, the compiler and the linker) against a target of 5 s.
#
# Usage: bench/rebuild_after_touch.sh [FILE...]
#   FILE: paths relative to the repo root; by default a case file, a runner
#   file, the option parser, a kiv core file and kiv's command line.
set -euo pipefail

readonly target_seconds=5
readonly default_files=(
  tests/version_changelog.cpp
  src/runner/reporter.cpp
  src/runner/options.cpp
  src/kiv/perch.cpp
  src/kiv/main.cpp
)
files=("$@")
if [ ${#files[@]} = 0 ]; then files=("${default_files[@]}"); fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vc-rebuild.XXXXXX")"
trap 'rm -rf "$work"' EXIT

git clone --quiet --no-hardlinks "$root" "$work/clone"
cd "$work/clone"
for file in "${files[@]}"; do
  [ -f "$file" ] || { echo "bench/rebuild_after_touch.sh: no such file: $file" >&2; exit 2; }
done
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target version_changelog kiv >/dev/null

# rebuild: prints "WALL CPU" of one rebuild of the suite and kiv.
rebuild() {
  local TIMEFORMAT='%R %U %S'
  { time cmake --build --preset default --target version_changelog kiv >/dev/null; } 2>&1 |
    awk '{ printf "%.1f %.1f\n", $1, $2 + $3 }'
}

printf '| touched | wall, s | CPU, s | within %s s |\n|---|---|---|---|\n' "$target_seconds"
for file in "${files[@]}"; do
  walls=() cpus=() within=yes
  for _ in 1 2; do
    touch "$file"
    read -r wall cpu < <(rebuild)
    walls+=("$wall") cpus+=("$cpu")
    awk -v w="$wall" -v t="$target_seconds" 'BEGIN { exit !(w > t) }' && within=no
  done
  printf '| `%s` | %s | %s | %s |\n' "$file" "${walls[*]}" "${cpus[*]}" "$within"
done
printf '%s CPUs, load average %s at the end; commit %s\n' "$(nproc)" \
  "$(cut -d' ' -f1 /proc/loadavg)" "$(git rev-parse --short HEAD)"
