#!/usr/bin/env bash
# What each translation unit of the first command's build (the suite and
# kiv) costs to compile: its preprocessed size, the heavy header-only
# libraries it includes, and the CPU time (user + sys) of its compile under
# several optimisation and debug-information levels, the front end alone
# (-fsyntax-only) last. The levels are put after the build's own flags, so
# they win. Two columns come first: the build's own flags, and the same
# without the shared precompiled standard headers (the build must have made
# them: run it after a build); the levels are measured without them. Prints
# a Markdown table.
#
# Usage, from the repo root after `cmake --build --preset default`:
#   bench/compile_cost.sh [BUILD_DIR [UNITS]]
#   BUILD_DIR: default build; UNITS: an extended regex, only the units whose
#   source path matches it
set -euo pipefail

build="${1:-build}"
units="${2:-.}"
readonly levels=("-O2 -g" "-O2 -g1" "-O1 -g1" "-Og -g1" "-Og -g" "-fsyntax-only")
readonly heavy='CLI/CLI.hpp|nlohmann/json.hpp|fmt/format.h|fmt/ranges.h|pugixml.hpp'
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vc-compile-cost.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Each compile of the two programs, its output and dependency file replaced
# by OUT (the unity sources are written by the configure step).
ninja -C "$build" -t commands version_changelog kiv |
  grep -E ' -c [^ ]+\.(cpp|cxx)$' | grep -E -- " -c [^ ]*($units)" |
  sed -E 's/ -MD -MT [^ ]+ -MF [^ ]+ -o [^ ]+ / -o OUT /' >"$scratch/commands"

cpu_seconds() {
  local TIMEFORMAT='%U %S'
  { time (cd "$build" && eval "$1" >/dev/null 2>&1); } 2>&1 | awk '{ printf "%.1f", $1 + $2 }'
}

printf '| unit | preprocessed lines | heavy headers | as built | as built, no PCH |'
printf ' %s |' "${levels[@]}"
printf '\n|---|---|---|---|---|'
printf -- '---|%.0s' "${levels[@]}"
printf '\n'
while read -r command; do
  source="${command##* -c }"
  unit="${source#"$(cd "$build" && pwd)"/}"
  unit="${unit#"$PWD"/}"
  # The levels change flags the precompiled header was made with, which
  # would make the compiler ignore it: they, and the unit's own size, are
  # measured without it.
  plain="$(sed -E 's/ -Winvalid-pch -include [^ ]+cmake_pch\.hxx//' <<<"$command")"
  lines="$(cd "$build" && eval "${plain/ -o OUT / -E -o - }" 2>/dev/null | wc -l)"
  command="${command/ -o OUT / -o $scratch/unit.o }"
  plain="${plain/ -o OUT / -o $scratch/unit.o }"
  headers="$(cd "$build" && eval "$command -H -fsyntax-only" 2>&1 >/dev/null |
    { grep -oE "($heavy)\$" || true; } | sort -u | paste -sd ' ' -)"
  printf '| %s | %s | %s |' "$unit" "$lines" "${headers:--}"
  if [[ "$source" == *cmake_pch.hxx.cxx ]]; then
    # The precompiled header itself: its cost as built is all there is.
    printf ' %s |' "$(cpu_seconds "$command")"
    printf -- ' - |%.0s' - "${levels[@]}"
    printf '\n'
    continue
  fi
  printf ' %s |' "$(cpu_seconds "$command")" "$(cpu_seconds "$plain")"
  for level in "${levels[@]}"; do
    printf ' %s |' "$(cpu_seconds "$plain $level")"
  done
  printf '\n'
done <"$scratch/commands"
