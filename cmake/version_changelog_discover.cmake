# Runs after the suite is built: asks it for its registry (--list) and writes
# one ctest test per case, PREFIX.CASE, so ctest can run, filter and
# parallelise cases. This project's build and version_changelog_add_tests in
# a parent project both use it.
#
# Inputs (-D): SUITE (suite executable), EMULATOR (what runs it on this host,
# words joined by "|"; empty: it runs directly), KIV (the kiv to judge;
# empty: the suite finds it beside itself), KIV_BIN (the cache variable:
# another kiv to judge; empty: KIV), FIXTURE (a ctest fixture the tests need,
# or empty), WORKDIR (where the reference file is read from: the kiv's source
# tree), OUT (the file to write), PREFIX (of the test names; empty:
# version_changelog), WRAPPER (KIV_WRAPPER for the tests, words separated by
# spaces; empty: left to the suite), TIMEOUT (whole seconds: the suite's
# --timeout for every kiv run, and ctest's TIMEOUT 10 s above it, the time
# the suite needs to stop a kiv, report it and remove its home; empty or 0:
# neither), REGENERATE (the command that writes the reference file again in
# a parent, named in the block case's notes with WORKDIR as the directory to
# run from; empty: the suite's own wording).
#
# The written file is read by ctest each time it runs, so a KIV_BIN set and
# not empty in ctest's own environment still wins over both: the suite
# judges the kiv its user names, as it does when run directly. Where the
# build's configure step names the kiv (version_changelog_configured_kiv,
# read before this file), that wins over KIV and KIV_BIN given here, which
# are only as fresh as the suite's last link.

string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(
  COMMAND ${emulator} "${SUITE}" --list
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list failed with ${status}")
endif()

if(KIV_BIN)
  set(judged "${KIV_BIN}")
else()
  set(judged "${KIV}")
endif()

# The command prefix of each test, each word quoted for the written file.
set(prefix "")
foreach(word IN LISTS emulator)
  string(APPEND prefix "[=[${word}]=] ")
endforeach()
if(NOT PREFIX)
  set(PREFIX version_changelog)
endif()
set(environment "KIV_BIN=\${version_changelog_kiv}")
if(WRAPPER)
  string(APPEND environment ";KIV_WRAPPER=${WRAPPER}")
endif()
if(REGENERATE)
  # Written inside a quoted argument: backslashes, quotes, variable
  # references and list separators in the values stay as they are.
  set(VERSION_CHANGELOG_REGENERATE "${REGENERATE}")
  set(VERSION_CHANGELOG_RUN_FROM "${WORKDIR}")
  foreach(name IN ITEMS VERSION_CHANGELOG_REGENERATE VERSION_CHANGELOG_RUN_FROM)
    set(value "${name}=${${name}}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    string(REPLACE ";" "\\;" value "${value}")
    string(APPEND environment ";${value}")
  endforeach()
endif()
set(fixture_property "")
if(FIXTURE)
  set(fixture_property " FIXTURES_REQUIRED [=[${FIXTURE}]=]")
endif()
set(timeout_arguments "")
set(timeout_property "")
if(TIMEOUT)
  set(timeout_arguments " --timeout ${TIMEOUT}")
  math(EXPR ctest_timeout "${TIMEOUT} + 10")
  set(timeout_property " TIMEOUT ${ctest_timeout}")
endif()

string(REGEX MATCHALL "[^\n]+: test" lines "${listing}")
string(CONCAT script "# Written by version_changelog_discover.cmake from `version_changelog --list`.\n"
  "if(NOT \"\$ENV{KIV_BIN}\" STREQUAL \"\")\n"
  "  set(version_changelog_kiv \"\$ENV{KIV_BIN}\")\n"
  "elseif(DEFINED version_changelog_configured_kiv)\n"
  "  set(version_changelog_kiv \"\${version_changelog_configured_kiv}\")\n"
  "else()\n"
  "  set(version_changelog_kiv [=[${judged}]=])\n"
  "endif()\n")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ": test\r?$" "" name "${line}")
  string(APPEND script
    "add_test([=[${PREFIX}.${name}]=] ${prefix}[=[${SUITE}]=] --exact [=[${name}]=]${timeout_arguments})\n"
    "set_tests_properties([=[${PREFIX}.${name}]=] PROPERTIES\n"
    "  ENVIRONMENT \"${environment}\" WORKING_DIRECTORY [=[${WORKDIR}]=]\n"
    "  LABELS suite${fixture_property}${timeout_property})\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list listed no cases")
endif()
file(WRITE "${OUT}" "${script}")
