#!/usr/bin/env bash
# A kiv project adopts the suite with version_changelog_add_tests, three ways:
# add_subdirectory, FetchContent from a clone, and find_package after
# cmake --install of BUILD_DIR (moved after installing, to prove it
# relocatable). For each, the scratch parent has its own kiv target (an idle
# kiv) and its own reference file, and:
#   - ctest -N lists a test per case (as many as the suite's --list counts),
#     run from the parent's source tree;
#   - ctest judges the parent's kiv: the idle kiv's failures, exactly as
#     tests/fixtures/idle_kiv_failures.txt gives them (source lines aside);
#   - after the parent's kiv is changed and rebuilt, ctest judges the new one;
#   - nothing but the suite, its libraries and the parent's kiv was built,
#     and the parent's build type and compile flags are its own;
#   - FetchContent's parent builds Release with -Werror: the suite's code
#     builds warning-free at -O3.
# Then cpack -G DEB packs what cmake --install installs (where dpkg-deb exists).
# With --wrapper, a parent that found the installed package judges a kiv of
# another platform by path, through WRAPPER (a Windows kiv.exe under Wine):
# every case passed.
# The parents build with the compiler CXX names, when set (ctest sets it to
# the compiler of BUILD_DIR).
# Usage: parent_project_test.sh CMAKE CTEST SOURCE_DIR BUILD_DIR
#        parent_project_test.sh CMAKE CTEST SOURCE_DIR BUILD_DIR --wrapper KIV WRAPPER...
set -euo pipefail
readonly cmake=$1 ctest=$2 source=$3 build=$4
shift 4
readonly expected_failures=$source/tests/fixtures/idle_kiv_failures.txt
readonly reference=tests/fixtures/version_changelog_block_reference.txt

# git on the suite's own tree, which it only reads, also when another user
# owns the tree (a test run as an unprivileged user on a checkout of root's).
source_git() {
  git -c safe.directory="$source" -C "$source" "$@"
}

if [ "${1:-}" = --wrapper ]; then
  if [ ! -f "$2" ]; then
    echo "skipped: $2 is not there (build it, or name another at configure time)"
    exit 77
  fi
elif ! git_said="$(source_git rev-parse --is-inside-work-tree 2>&1)"; then
  echo "skipped: FetchContent clones a git work tree made from $source, and git says: $git_said"
  exit 77
fi
if [ ! -x "$build/bin/version_changelog" ]; then
  echo "skipped: $build/bin/version_changelog is not built (the find_package way installs it)"
  exit 77
fi

# How many cases the suite has: its listing ends with "N tests".
cases="$("$build/bin/version_changelog" --list | sed -nE '$s/^([1-9][0-9]*) tests?$/\1/p')"
[ -n "$cases" ] || {
  echo "parent_project_test: $build/bin/version_changelog --list does not end with a count" >&2
  exit 1
}
readonly cases

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The parent's tests judge the kiv the parent names, whatever this run's environment says.
unset KIV_BIN KIV_WRAPPER VERSION_CHANGELOG_DIAGNOSE VERSION_CHANGELOG_REGENERATE \
  VERSION_CHANGELOG_RUN_FROM

# Prints the WORKING_DIRECTORY of each test in ctest's JSON listing JSON.
cat >"$work/workdirs.cmake" <<'EOF'
file(READ "${JSON}" json)
string(JSON count LENGTH "${json}" tests)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON properties GET "${json}" tests ${i} properties)
  string(JSON property_count LENGTH "${properties}")
  math(EXPR last_property "${property_count} - 1")
  foreach(p RANGE ${last_property})
    string(JSON name GET "${properties}" ${p} name)
    if(name STREQUAL "WORKING_DIRECTORY")
      string(JSON value GET "${properties}" ${p} value)
      message(NOTICE "${value}")
    endif()
  endforeach()
endforeach()
EOF

fail() {
  echo "parent_project_test: $*" >&2
  exit 1
}

# A parent project in DIR: an idle kiv exiting 0, a reference file of its
# own, the suite brought in by the CMake text BRING_IN and its cases
# registered by REGISTRATION.
make_parent() {
  local dir=$1 bring_in=$2 registration=$3
  mkdir -p "$dir/tests/fixtures"
  printf 'int main() { return 0; }\n' >"$dir/kiv.cpp"
  printf '<qrx-version-changelog>\nthe parent'"'"'s own block\n</qrx-version-changelog>\n' \
    >"$dir/$reference"
  cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(kiv_parent LANGUAGES CXX)
enable_testing()
add_executable(kiv kiv.cpp)
$bring_in
$registration
EOF
}

# The failure reports of a ctest run of the cases (its output on stdin), in
# the form of idle_kiv_failures.txt: each failed case's header and message,
# sorted by name, then the counts; a test home reads as <home>, the line of
# an "at FILE:LINE" as <line>.
failure_reports() {
  local output summary failed total
  output="$(tr -d '\r')"
  summary="$(printf '%s\n' "$output" | grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$')"
  failed="$(printf '%s\n' "$summary" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')"
  total="$(printf '%s\n' "$summary" | sed -E 's/.* out of ([0-9]+)$/\1/')"
  printf '%s\n' "$output" | awk '
    /^---- .* ----$/ { keep = 1; block = $0; next }
    keep && /^failures:$/ { keep = 0; print block; next }
    keep && !/^(NOTE|note):/ { block = block "\037" $0 }
  ' | LC_ALL=C sort | tr '\037' '\n' |
    sed -E 's#[^ ]*version_changelog-[A-Za-z0-9]{6}#<home>#g; s#^(  at [^ ]+):[0-9]+$#\1:<line>#'
  echo "$((total - failed)) passed, $failed failed, 0 skipped"
}

# The names of the tests a ctest run (its output on stdin) passed.
passed_tests() {
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ +Passed.*/\1/p' | LC_ALL=C sort
}

# Asserts what one parent's build and ctest show.
#   check_parent WAY DIR PREFIX BUILT... -- configure-argument...
check_parent() {
  local way=$1 dir=$2 prefix=$3
  shift 3
  local built=()
  while [ "$1" != -- ]; do
    built+=("$1")
    shift
  done
  shift
  echo "== $way"
  "$cmake" -S "$dir" -B "$dir/build" -G Ninja "$@" >"$dir/configure.log" 2>&1 ||
    fail "$way: configure failed: $(cat "$dir/configure.log")"
  [ -z "${CXX:-}" ] || grep -qxF "CMAKE_CXX_COMPILER:FILEPATH=$CXX" "$dir/build/CMakeCache.txt" ||
    fail "$way: not configured with $CXX: $(grep CMAKE_CXX_COMPILER: "$dir/build/CMakeCache.txt")"
  "$cmake" --build "$dir/build" -j2 >"$dir/build.log" 2>&1 ||
    fail "$way: build failed: $(cat "$dir/build.log")"

  local listed
  listed="$("$ctest" --test-dir "$dir/build" -N)"
  grep -qx "Total Tests: $cases" <<<"$listed" || fail "$way: ctest -N lists: $listed"
  grep -qE "Test +#1: $prefix\\." <<<"$listed" || fail "$way: tests are not named $prefix.CASE: $listed"
  "$ctest" --test-dir "$dir/build" -N --show-only=json-v1 >"$dir/tests.json"
  local workdirs
  workdirs="$("$cmake" -D "JSON=$dir/tests.json" -P "$work/workdirs.cmake" 2>&1 | sort -u)"
  [ "$workdirs" = "$dir" ] || fail "$way: tests run in '$workdirs', not the parent's tree $dir"

  local run reports
  run="$("$ctest" --test-dir "$dir/build" -j1 --output-on-failure 2>&1 || true)"
  reports="$(failure_reports <<<"$run")"
  if [ "$reports" != "$(cat "$expected_failures")" ]; then
    echo "$run"
    diff "$expected_failures" - <<<"$reports" || true
    fail "$way: the idle kiv's verdict differs from $expected_failures"
  fi

  # A kiv that refuses everything (a complaint on stderr, exit status 2):
  # only the missing-argument case passes.
  printf '#include <cstdio>\nint main() { std::fputs("kiv: refused\\n", stderr); return 2; }\n' \
    >"$dir/kiv.cpp"
  "$cmake" --build "$dir/build" -j2 >"$dir/rebuild.log" 2>&1 ||
    fail "$way: rebuild failed: $(cat "$dir/rebuild.log")"
  run="$("$ctest" --test-dir "$dir/build" -j2 2>&1 || true)"
  [ "$(passed_tests <<<"$run")" = "$prefix.version_remind_missing_arg_exits_nonzero" ] ||
    fail "$way: after the rebuild ctest did not judge the new kiv: $run"

  local programs
  programs="$(find "$dir/build" -type f -perm -u+x \( -path '*/CMakeFiles/*' -o -path '*-src/*' \
    -o -path '*-subbuild/*' \) -prune -o -type f -perm -u+x -printf '%f\n' | sort | xargs)"
  [ "$programs" = "${built[*]}" ] || fail "$way: built '$programs', not '${built[*]}'"
  local libraries
  libraries="$(find "$dir/build" \( -path '*/CMakeFiles/*' -o -path '*-src/*' -o -path '*-subbuild/*' \) \
    -prune -o -name '*.a' -printf '%f\n' | sort | xargs)"
  if [ "${built[*]}" = kiv ]; then
    [ -z "$libraries" ] || fail "$way: built libraries '$libraries'"
  else
    [ "$libraries" = "libvc_json.a libvc_platform.a libvc_runner.a libvc_support.a libvc_testkit.a" ] ||
      fail "$way: built libraries '$libraries'"
  fi

  # The parent's own build type and flags: none of ours reach its kiv.
  local build_type="" argument
  for argument in "$@"; do
    [[ $argument != -DCMAKE_BUILD_TYPE=* ]] || build_type=${argument#-DCMAKE_BUILD_TYPE=}
  done
  grep -qx "CMAKE_BUILD_TYPE:STRING=$build_type" "$dir/build/CMakeCache.txt" ||
    fail "$way: the parent's build type was changed: $(grep CMAKE_BUILD_TYPE: "$dir/build/CMakeCache.txt")"
  local kiv_compile
  kiv_compile="$("$cmake" --build "$dir/build" -- -t commands kiv | grep -- ' -c .*kiv\.cpp')"
  if grep -qE -- '-W(all|extra|pedantic)|-fmacro-prefix-map|-std=|-Og' <<<"$kiv_compile"; then
    fail "$way: the parent's kiv is compiled with the suite's flags: $kiv_compile"
  fi
}

# The parent's PREFIX_update_reference target writes the block its generator
# prints (here a file with lines around the block) to the parent's own
# reference file, and says so.
check_reference_target() {
  local dir=$1 prefix=$2 said
  printf 'running 1 test\n<qrx-version-changelog>\nrenewed "Skip"\n</qrx-version-changelog>\ntest ok\n' \
    >"$dir/generator_output.txt"
  said="$("$cmake" --build "$dir/build" --target "${prefix}_update_reference" 2>&1)" ||
    fail "${prefix}_update_reference failed: $said"
  grep -qx "updated: $dir/$reference" <<<"$said" || fail "${prefix}_update_reference said: $said"
  [ "$(cat "$dir/$reference")" = "$(printf '<qrx-version-changelog>\nrenewed "Skip"\n</qrx-version-changelog>')" ] ||
    fail "${prefix}_update_reference wrote: $(cat "$dir/$reference")"
}

# Without its reference file, the parent's block case names the parent's own
# update target, not this repository's generator or root.
check_reference_note() {
  local dir=$1 prefix=$2 shown=$1/build q="'" cwd run note
  # As version_changelog_add_tests shows it: in single quotes unless plain.
  if [[ ! $shown =~ ^[A-Za-z0-9_./+,:=@%-]+$ ]]; then
    shown=${shown//$q/$q\\$q$q}
    shown=$q$shown$q
  fi
  rm "$dir/$reference"
  # The suite names its working directory as the system gives it, links resolved.
  cwd="$(cd "$dir" && pwd -P)"
  run="$("$ctest" --test-dir "$dir/build" -V -R "^$prefix\.block_reason_matches_reference_invariants\$" 2>&1 || true)"
  note="note: block_reason_matches_reference_invariants reads $reference relative to the working directory, $cwd, where it is not found: write it with \`cmake --build $shown --target ${prefix}_update_reference\` to compare with it"
  grep -qF -- "$note" <<<"$run" || fail "the parent's reference note is not: $note
in: $run"
}

# Installs BUILD_DIR and moves it to $work/prefix; the package must hold no
# path of the build, the sources or where it was installed.
install_package() {
  "$cmake" --install "$build" --prefix "$work/installed" >"$work/install.log" ||
    fail "cmake --install: $(cat "$work/install.log")"
  mv "$work/installed" "$work/prefix"
  local file said
  for file in bin/version_changelog share/doc/version_changelog/README.md \
    share/doc/version_changelog/docs/using.md share/doc/version_changelog/bench/README.md \
    lib/cmake/version_changelog/version_changelog-config.cmake \
    lib/cmake/version_changelog/version_changelog-config-version.cmake \
    lib/cmake/version_changelog/version_changelog-targets.cmake \
    lib/cmake/version_changelog/version_changelog_add_tests.cmake; do
    [ -f "$work/prefix/$file" ] || fail "cmake --install did not install $file"
  done
  if grep -rlF -e "$build" -e "$source" -e "$work/installed" "$work/prefix/lib/cmake"; then
    fail "the package files above name a path of the build, the sources or the install"
  fi
  # The installed manual's links between its files resolve.
  said="$(bash "$source/tests/scripts/doc_links_test.sh" "$work/prefix/share/doc/version_changelog" 2>&1)" ||
    fail "the installed documentation: $said"
}

# The --wrapper mode: KIV judged through WRAPPER... passes every case.
judge_through_wrapper() {
  local kiv=$1 words="" word
  shift
  for word in "$@"; do
    words+=" [=[$word]=]"
  done
  install_package
  local dir="$work/wrapper"
  make_parent "$dir" "find_package(version_changelog 0.1 CONFIG REQUIRED)" \
    "version_changelog_add_tests(KIV [=[$kiv]=] WRAPPER$words)"
  "$cmake" -S "$dir" -B "$dir/build" -G Ninja "-DCMAKE_PREFIX_PATH=$work/prefix" \
    >"$dir/configure.log" 2>&1 || fail "configure failed: $(cat "$dir/configure.log")"
  "$cmake" --build "$dir/build" >"$dir/build.log" 2>&1 ||
    fail "build failed: $(cat "$dir/build.log")"
  # One kiv.exe at a time: with two at once under Wine, a case now and then
  # found no spool.
  local run
  run="$("$ctest" --test-dir "$dir/build" -j1 --output-on-failure 2>&1 || true)"
  grep -qx "100% tests passed, 0 tests failed out of $cases" <<<"$run" ||
    fail "$kiv through '$*' did not pass the $cases cases: $run"
  echo "$kiv judged through '$*': $cases passed"
}

if [ "${1:-}" = --wrapper ]; then
  shift
  judge_through_wrapper "$@"
  exit 0
fi

# add_subdirectory: the suite's source tree as it is.
make_parent "$work/subdirectory" \
  "add_subdirectory(\"$source\" version_changelog)" \
  "version_changelog_add_tests(KIV kiv
  REFERENCE_GENERATOR \${CMAKE_COMMAND} -E cat \${CMAKE_SOURCE_DIR}/generator_output.txt)"
check_parent add_subdirectory "$work/subdirectory" version_changelog kiv version_changelog --
check_reference_target "$work/subdirectory" version_changelog
check_reference_note "$work/subdirectory" version_changelog

# FetchContent: a clone of a repository holding this tree as it is,
# committed or not, built as a kiv developer's CI builds: Release (-O3),
# every warning an error.
origin="$work/origin"
mkdir "$origin"
source_git ls-files -z --cached --others --exclude-standard |
  (cd "$source" && xargs -0 tar -cf - --) | tar -xf - -C "$origin"
git -C "$origin" init -q
git -C "$origin" add -A
git -C "$origin" -c user.name=test -c user.email=test@localhost commit -qm snapshot
commit="$(git -C "$origin" rev-parse HEAD)"
make_parent "$work/fetchcontent" "include(FetchContent)
FetchContent_Declare(version_changelog GIT_REPOSITORY \"file://$origin\" GIT_TAG $commit)
FetchContent_MakeAvailable(version_changelog)" \
  "version_changelog_add_tests(KIV kiv)"
check_parent FetchContent "$work/fetchcontent" version_changelog kiv version_changelog -- \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror

# find_package: this build installed, then moved.
install_package
make_parent "$work/package" \
  "find_package(version_changelog 0.1 CONFIG REQUIRED)" \
  "version_changelog_add_tests(KIV kiv PREFIX kiv_contract)"
check_parent find_package "$work/package" kiv_contract kiv -- "-DCMAKE_PREFIX_PATH=$work/prefix"

# cpack -G DEB packs the same tree under /usr.
if command -v dpkg-deb >/dev/null; then
  cpack="$(dirname "$cmake")/cpack"
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    fail "cpack -G DEB: $(cat "$work/cpack.log")"
  listing="$(dpkg-deb -c "$work"/deb/version-changelog_*.deb)"
  for file in usr/bin/version_changelog usr/share/doc/version_changelog/README.md \
    usr/share/doc/version_changelog/docs/using.md \
    usr/lib/cmake/version_changelog/version_changelog-config.cmake \
    usr/lib/cmake/version_changelog/version_changelog_add_tests.cmake; do
    grep -q " \./$file\$" <<<"$listing" || fail "the DEB package lacks $file: $listing"
  done
else
  echo "the DEB package is not checked: dpkg-deb is not installed"
fi
echo "adopted three ways: each judged its own kiv, before and after a rebuild"
