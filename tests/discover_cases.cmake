# Runs after the suite is built: asks it for its registry (--list) and writes
# one ctest test per case, so ctest can run, filter and parallelise cases.
#
# Inputs (-D): SUITE (suite executable), KIV (kiv executable), WORKDIR (repo
# root, where the reference file is read from), OUT (the file to write).

execute_process(
  COMMAND "${SUITE}" --list
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list failed with ${status}")
endif()

string(REGEX MATCHALL "[^\n]+: test" lines "${listing}")
set(script "# Written by discover_cases.cmake from `version_changelog --list`.\n")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ": test$" "" name "${line}")
  string(APPEND script
    "add_test([=[version_changelog.${name}]=] [=[${SUITE}]=] --exact [=[${name}]=])\n"
    "set_tests_properties([=[version_changelog.${name}]=] PROPERTIES\n"
    "  ENVIRONMENT [=[KIV_BIN=${KIV}]=] WORKING_DIRECTORY [=[${WORKDIR}]=] LABELS suite)\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list listed no cases")
endif()
file(WRITE "${OUT}" "${script}")
