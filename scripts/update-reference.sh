#!/usr/bin/env bash
# Regenerates tests/fixtures/version_changelog_block_reference.txt from kiv's
# own renderer, from the repo root: builds kiv_tests if needed, runs its
# reference generator, keeps exactly the block it prints (the runner's own
# lines around it are dropped) and says whether the file changed. The block
# is kept by the script a parent project's version_changelog_update_reference
# target runs too.
#
#   scripts/update-reference.sh [FILE]   write FILE instead of the fixture
#   KIV_TESTS=path/to/kiv_tests ...      use that generator; build nothing
set -euo pipefail
cd "$(dirname "$0")/.."

readonly reference="${1:-tests/fixtures/version_changelog_block_reference.txt}"
readonly generator_case=version_changelog::tests::print_canonical_block_reason_for_reference

generator="${KIV_TESTS:-}"
if [ -z "$generator" ]; then
  if [ ! -f build/build.ninja ]; then
    bash scripts/setup.sh
    cmake --preset default >/dev/null
  fi
  cmake --build --preset default --target kiv_tests >/dev/null
  generator=build/bin/kiv_tests
fi

cmake -D "GENERATOR=$generator|--exact|$generator_case|--ignored|--nocapture" \
  -D "REFERENCE=$reference" -P cmake/version_changelog_update_reference.cmake
