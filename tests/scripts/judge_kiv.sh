#!/bin/sh
# Runs the suite against one kiv and checks its verdict:
#   judge_kiv.sh EXPECTED NEEDED_FILE... -- SUITE_COMMAND...
# EXPECTED is "pass" (the run must end with "N passed, 0 failed, 0 skipped",
# N the count the suite's --list ends with) or a file of the failure reports
# the run must print, exactly: each failed case's "---- NAME ----" header and
# its failure message, with what varies from run to run (test home paths)
# left out and each "at FILE:LINE" read as "at FILE:<line>", so that moving a
# case in its source changes no expectation. The kiv judged comes from
# KIV_BIN and KIV_WRAPPER in the environment. A NEEDED_FILE (the kiv, the
# suite) that is not there skips the test (exit status 77) and says why.
# JUDGE_NO_ESCAPEE_NOTE=1 also fails a run that says escaped processes cannot
# be followed.
set -u
expected=$1
shift
while [ "$1" != -- ]; do
  if [ ! -f "$1" ]; then
    echo "skipped: $1 is not there (build it, or name another at configure time)"
    exit 77
  fi
  shift
done
shift
report=$("$@" --test-threads 1 --format terse --color never 2>&1)
status=$?
printf '%s\n' "$report"
summary=$(printf '%s\n' "$report" | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -n 1)
# Where every process kiv starts is held (a Windows job object), the run must
# not claim that escaped processes cannot be followed.
if [ "${JUDGE_NO_ESCAPEE_NOTE:-}" = 1 ] &&
  printf '%s\n' "$report" | grep -q 'leave its process group cannot be followed'; then
  echo "judge_kiv: the run says escaped processes cannot be followed, though none can escape"
  exit 1
fi
if [ "$expected" = pass ]; then
  # The listing's last line is "N tests".
  count=$("$@" --list 2>/dev/null | tr -d '\r' | sed -nE '$s/^([1-9][0-9]*) tests?$/\1/p')
  if [ -z "$count" ]; then
    echo "judge_kiv: the suite's --list does not end with how many cases it has"
    exit 1
  fi
  [ "$summary" = "$count passed, 0 failed, 0 skipped" ] && [ "$status" -eq 0 ] && exit 0
  echo "judge_kiv: expected $count passed and exit status 0; got '$summary', exit status $status"
  exit 1
fi
# The failure reports, from the first "---- " header to the closing list,
# and the counts. Notes are left out; a test home's path (which varies, and
# has the system's separators) reads as <home>, a source line as <line>.
failures=$(printf '%s\n' "$report" | tr -d '\r' | awk '
  /^failures:$/ { section++; next }
  section == 1 && /^---- / { keep = 1 }
  section == 1 && keep && !/^(NOTE|note):/ { print }
  /^[0-9]+ passed, [0-9]+ failed/ { print }
' | sed -E '/version_changelog-/{s#\\#/#g; s#[^ ]*version_changelog-[A-Za-z0-9]{6}#<home>#g}
  s#^(  at [^ ]+):[0-9]+$#\1:<line>#')
if [ "$failures" = "$(cat "$expected")" ]; then
  exit 0
fi
echo "judge_kiv: the failure reports differ from $expected:"
printf '%s\n' "$failures" | diff "$expected" - || true
exit 1
