#!/usr/bin/env bash
# scripts/update-reference.sh round-trips on a copy of the reference file:
# a current copy is left "unchanged"; an edited one (a changed line, a
# trailing line, a missing final line feed) is restored byte for byte.
# Usage: update_reference_test.sh KIV_TESTS (the built generator).
set -euo pipefail
cd "$(dirname "$0")/../.."
export KIV_TESTS="$1"
readonly fixture=tests/fixtures/version_changelog_block_reference.txt
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy="$work/reference.txt"

fail() { echo "update_reference_test: $*" >&2; exit 1; }

cp "$fixture" "$copy"
said="$(scripts/update-reference.sh "$copy")"
[ "$said" = "unchanged: $copy" ] || fail "a current copy: said '$said'"
cmp -s "$copy" "$fixture" || fail "a current copy was changed"

edits=(
  "s/Skip/Skipped/"
  "\$a trailing garbage"
  "\$d"
)
for edit in "${edits[@]}"; do
  cp "$fixture" "$copy"
  sed -i "$edit" "$copy"
  ! cmp -s "$copy" "$fixture" || fail "the edit '$edit' changed nothing"
  said="$(scripts/update-reference.sh "$copy")"
  [ "$said" = "updated: $copy" ] || fail "after '$edit': said '$said'"
  cmp -s "$copy" "$fixture" || fail "after '$edit': not restored byte for byte"
done
printf '%s' "$(cat "$fixture")" >"$copy"  # no final line feed
said="$(scripts/update-reference.sh "$copy")"
[ "$said" = "updated: $copy" ] && cmp -s "$copy" "$fixture" || fail "a missing final line feed"
echo "update-reference round-trips"
