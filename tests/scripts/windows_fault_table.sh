#!/bin/sh
# Runs the host's verdict tests on the fault table's cases against a Windows
# suite (VERDICTS_WINDOWS_BIN and VERDICTS_WINDOWS_WRAPPER in the
# environment):
#   windows_fault_table.sh VERDICT_TESTS CASE...
# A VERDICT_TESTS that is not there skips the test (exit status 77) and says
# why. A verdict_tests built before it could judge a Windows suite would
# judge its own suite instead and pass; the note it gives on the rows it
# skips (a kiv ended by a signal, in every table that has one) shows that
# the Windows suite was judged, so a run without it fails.
set -u
verdict_tests=$1
shift
if [ ! -x "$verdict_tests" ]; then
  echo "skipped: $verdict_tests is not there (build the host suite, or name another with -DVC_HOST_SUITE=PATH)"
  exit 77
fi
report=$("$verdict_tests" --exact "$@" --test-threads 2 --format terse --color never 2>&1)
status=$?
printf '%s\n' "$report"
if ! printf '%s\n' "$report" | grep -q 'rows skipped, Windows has no signals'; then
  echo "windows_fault_table: no rows were skipped for signals, so no Windows suite was judged"
  exit 1
fi
exit "$status"
