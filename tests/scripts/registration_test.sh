#!/usr/bin/env bash
# version_changelog_add_tests in scratch parents that reuse the built suite
# (an imported target: nothing is compiled; each kiv is a script):
#   - TIMEOUT: every case runs with --timeout and ctest's TIMEOUT 10 s above
#     it (60 and 70 by default, neither with TIMEOUT 0, a bad value refused);
#     with a kiv that hangs, each case fails with the suite's note naming
#     the kiv run past the limit, ctest stops none, and TMPDIR keeps no home;
#   - a directory that never enables testing is warned about, one that
#     enables it after the call is not;
#   - Ninja Multi-Config: ctest with and without -C runs the cases of a
#     configuration that is built, or says which build or -C to add.
# Usage: registration_test.sh CMAKE CTEST SUITE SOURCE_DIR
set -euo pipefail
readonly cmake=$1 ctest=$2 suite=$3 source=$4

if ! "$cmake" --help | grep -q 'Ninja Multi-Config'; then
  echo "skipped: $cmake has no Ninja Multi-Config generator"
  exit 77
fi
if ! command -v ninja >/dev/null; then
  echo "skipped: ninja is not installed (the scratch parents build with it)"
  exit 77
fi

# How many cases the suite has: its listing ends with "N tests".
cases="$("$suite" --list | sed -nE '$s/^([1-9][0-9]*) tests?$/\1/p')"
[ -n "$cases" ] || {
  echo "registration_test: $suite --list does not end with a count" >&2
  exit 1
}
readonly cases

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset KIV_BIN KIV_WRAPPER VERSION_CHANGELOG_DIAGNOSE

fail() {
  echo "registration_test: $*" >&2
  exit 1
}

printf '#!/bin/sh\nexit 0\n' >"$work/idle-kiv"
printf '#!/bin/sh\nsleep 600\n' >"$work/hanging-kiv"
chmod +x "$work/idle-kiv" "$work/hanging-kiv"

# Prints "NAME|COMMAND|TIMEOUT" for each test of ctest's JSON listing JSON
# (TIMEOUT "none" when the test has none).
cat >"$work/tests.cmake" <<'SCRIPT'
file(READ "${JSON}" json)
string(JSON count LENGTH "${json}" tests)
if(count EQUAL 0)
  return()
endif()
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" tests ${i} name)
  string(JSON words LENGTH "${json}" tests ${i} command)
  math(EXPR last_word "${words} - 1")
  set(command "")
  foreach(w RANGE ${last_word})
    string(JSON word GET "${json}" tests ${i} command ${w})
    list(APPEND command "${word}")
  endforeach()
  list(JOIN command " " command)
  set(timeout none)
  string(JSON properties LENGTH "${json}" tests ${i} properties)
  math(EXPR last_property "${properties} - 1")
  foreach(p RANGE ${last_property})
    string(JSON property GET "${json}" tests ${i} properties ${p} name)
    if(property STREQUAL "TIMEOUT")
      string(JSON timeout GET "${json}" tests ${i} properties ${p} value)
    endif()
  endforeach()
  message(NOTICE "${name}|${command}|${timeout}")
endforeach()
SCRIPT

# A parent project in DIR whose cases are registered by REGISTRATION, with
# enable_testing() before it, or after it (AFTER), or nowhere (NONE).
make_parent() {
  local dir=$1 registration=$2 testing=${3:-BEFORE}
  local before="" after=""
  [ "$testing" = BEFORE ] && before="enable_testing()"
  [ "$testing" = AFTER ] && after="enable_testing()"
  mkdir -p "$dir"
  cat >"$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kiv_parent NONE)
$before
add_executable(version_changelog::suite IMPORTED)
set_target_properties(version_changelog::suite PROPERTIES IMPORTED_LOCATION [=[$suite]=])
include([=[$source/cmake/version_changelog_add_tests.cmake]=])
$registration
$after
CMAKE
}

# Configures DIR into DIR/build with the generator GENERATOR; its output in DIR/configure.log.
configure() {
  local dir=$1 generator=$2
  "$cmake" -S "$dir" -B "$dir/build" -G "$generator" >"$dir/configure.log" 2>&1 ||
    fail "$dir: configure failed: $(cat "$dir/configure.log")"
}

# Whether the configure log of DIR says TEXT; CMake wraps a message's lines.
log_says() {
  local dir=$1 text=$2
  tr '\n' ' ' <"$dir/configure.log" | tr -s ' ' | grep -qF -- "$text"
}

build() {
  local dir=$1
  shift
  "$cmake" --build "$dir/build" "$@" >"$dir/build.log" 2>&1 ||
    fail "$dir: build $* failed: $(cat "$dir/build.log")"
}

# The tests ctest lists in DIR/build (further arguments: ctest's), as "NAME|COMMAND|TIMEOUT".
listed() {
  local dir=$1
  shift
  "$ctest" --test-dir "$dir/build" "$@" -N --show-only=json-v1 >"$dir/tests.json"
  "$cmake" -D "JSON=$dir/tests.json" -P "$work/tests.cmake" 2>&1
}

# Asserts that LISTING holds each case, once, and that every line matches PATTERN.
expect_cases() {
  local what=$1 listing=$2 pattern=$3
  [ "$(grep -c . <<<"$listing")" = "$cases" ] || fail "$what: not $cases tests: $listing"
  [ "$(grep -cE "$pattern" <<<"$listing")" = "$cases" ] ||
    fail "$what: not every test matches '$pattern': $listing"
}

# --- TIMEOUT ---------------------------------------------------------------

echo "== TIMEOUT by default, 0 and 2"
make_parent "$work/default" "version_changelog_add_tests(KIV \"$work/idle-kiv\")"
configure "$work/default" Ninja
build "$work/default"
if grep -q 'version_changelog_add_tests' "$work/default/configure.log"; then
  fail "a parent that enables testing is warned: $(cat "$work/default/configure.log")"
fi
expect_cases "by default" "$(listed "$work/default")" \
  '^version_changelog\.[a-z0-9_]+\|.* --exact [a-z0-9_]+ --timeout 60\|70(\.0)?$'

make_parent "$work/none" "version_changelog_add_tests(KIV \"$work/idle-kiv\" TIMEOUT 0)"
configure "$work/none" Ninja
build "$work/none"
expect_cases "TIMEOUT 0" "$(listed "$work/none")" '^version_changelog\.[a-z0-9_]+\|.* --exact [a-z0-9_]+\|none$'

for bad in soon -1 1.5 1000001; do
  make_parent "$work/bad" "version_changelog_add_tests(KIV \"$work/idle-kiv\" TIMEOUT $bad)"
  if "$cmake" -S "$work/bad" -B "$work/bad/build" -G Ninja >"$work/bad/configure.log" 2>&1; then
    fail "TIMEOUT $bad was taken"
  fi
  log_says "$work/bad" "TIMEOUT must be whole seconds from 0 (no limit) to 1000000, not '$bad'" ||
    fail "TIMEOUT $bad: $(cat "$work/bad/configure.log")"
  rm -rf "$work/bad"
done

make_parent "$work/hanging" "version_changelog_add_tests(KIV \"$work/hanging-kiv\" TIMEOUT 2)"
configure "$work/hanging" Ninja
build "$work/hanging"
expect_cases "TIMEOUT 2" "$(listed "$work/hanging")" ' --timeout 2\|12(\.0)?$'
mkdir "$work/tmp"
run="$(TMPDIR="$work/tmp" "$ctest" --test-dir "$work/hanging/build" -j8 --output-on-failure 2>&1 || true)"
grep -qx "0% tests passed, $cases tests failed out of $cases" <<<"$run" ||
  fail "a hanging kiv did not fail every case: $run"
if grep -q 'Timeout' <<<"$run"; then
  fail "ctest stopped a test instead of the suite stopping kiv: $run"
fi
# Each test's output, after the line that says it failed, names the kiv run that hung.
reported="$(awk '
  / Test +#[0-9]+: / { name = $0; sub(/.* Test +#[0-9]+: /, "", name); sub(/ .*/, "", name); next }
  /^note: kiv .* ran past the --timeout of 2 s and was stopped/ { print name }
' <<<"$run" | sort -u | grep -c .)"
[ "$reported" = "$cases" ] || fail "$reported of $cases cases named the kiv run past the limit: $run"
leftovers="$(ls -A "$work/tmp")"
[ -z "$leftovers" ] || fail "TMPDIR keeps $leftovers after the hanging kiv's cases"
echo "a hanging kiv: $cases cases failed naming the run past the limit, no home left"

# --- enable_testing() --------------------------------------------------------

echo "== testing not enabled"
make_parent "$work/untested" "version_changelog_add_tests(KIV \"$work/idle-kiv\")
version_changelog_add_tests(KIV \"$work/idle-kiv\" PREFIX again)" NONE
configure "$work/untested" Ninja
log_says "$work/untested" "version_changelog_add_tests: testing is not enabled in $work/untested," ||
  fail "no warning: $(cat "$work/untested/configure.log")"
[ "$(tr '\n' ' ' <"$work/untested/configure.log" | tr -s ' ' | grep -o 'testing is not enabled' |
  grep -c .)" = 1 ] ||
  fail "not warned once for two calls: $(cat "$work/untested/configure.log")"
grep -q "CMake Warning" "$work/untested/configure.log" ||
  fail "not a warning: $(cat "$work/untested/configure.log")"
make_parent "$work/late" "version_changelog_add_tests(KIV \"$work/idle-kiv\")" AFTER
configure "$work/late" Ninja
if grep -q 'version_changelog_add_tests' "$work/late/configure.log"; then
  fail "enable_testing() after the call is warned about: $(cat "$work/late/configure.log")"
fi
build "$work/late"
expect_cases "enable_testing() after the call" "$(listed "$work/late")" '^version_changelog\.'

# --- Ninja Multi-Config ------------------------------------------------------

echo "== Ninja Multi-Config"
multi="$work/multi"
make_parent "$multi" "version_changelog_add_tests(KIV \"$work/idle-kiv\")"
configure "$multi" "Ninja Multi-Config"

# What the one test ctest ARGS... lists says when none of the cases fit.
not_built() {
  local listing said
  listing="$(listed "$multi" "$@")"
  [ "$(cut -d'|' -f1 <<<"$listing")" = version_changelog_NOT_BUILT ] ||
    fail "ctest $* lists $listing, not version_changelog_NOT_BUILT"
  said="$("$ctest" --test-dir "$multi/build" "$@" -V 2>&1 || true)"
  grep -q 'Failed' <<<"$said" || fail "ctest $*: the NOT_BUILT test did not fail: $said"
  grep -v 'Test command:' <<<"$said" | sed -nE 's/^[0-9]+: (.*not built yet.*)$/\1/p'
}
expect_said() {
  local said=$1 expected=$2
  [ "$said" = "$expected" ] || fail "said '$said', not '$expected'"
}

expect_said "$(not_built)" "ctest without -C runs the cases of Debug, the configuration a build without --config makes, and they are not built yet: build the target version_changelog_cases (or all) with --config Debug first"

build "$multi" --config Release
expect_cases "only Release built, no -C" "$(listed "$multi")" '^version_changelog\.'
expect_cases "-C Release" "$(listed "$multi" -C Release)" '^version_changelog\.'
expect_said "$(not_built -C Debug)" "the cases of Debug are not built yet: build that configuration (--config Debug), or run ctest -C Release (built: Release)"

build "$multi" --config RelWithDebInfo
expect_said "$(not_built)" "ctest without -C runs the cases of Debug, the configuration a build without --config makes, and they are not built yet: build that configuration (--config Debug), or run ctest -C Release (built: Release, RelWithDebInfo)"

build "$multi"
expect_cases "Debug built, no -C" "$(listed "$multi")" '^version_changelog\.'
expect_cases "-C RelWithDebInfo" "$(listed "$multi" -C RelWithDebInfo)" '^version_changelog\.'
# A case runs without -C, as any other test.
mkdir "$work/multi-tmp"
run="$(TMPDIR="$work/multi-tmp" "$ctest" --test-dir "$multi/build" -R 'sentinel_equal_no_emit$' 2>&1)" ||
  fail "a case without -C: $run"
grep -qx "100% tests passed, 0 tests failed out of 1" <<<"$run" || fail "a case without -C: $run"
echo "registered: TIMEOUT as asked, testing not enabled warned, Multi-Config with and without -C"
