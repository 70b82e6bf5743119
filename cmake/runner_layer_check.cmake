# Holds the runner to the layer below it: the library vc_runner includes and
# links only the platform layer (and its JSON writer and packages), never the
# test kit, the suite's support or kiv. Run as a ctest test:
#   cmake -D RUNNER_DIR=src/runner -D HEADER_DIR=src/runner/include/runner
#         -D SOURCES=a.cpp|b.cpp -D LINKED=x|y -D SCRATCH=dir
#         -P runner_layer_check.cmake
# SOURCES are the library's sources (relative to RUNNER_DIR or absolute) and
# LINKED what it links, each joined by "|"; the headers are HEADER_DIR/*.h,
# the library's own include directory (its testdata/ is the tests').
# It first shows, in SCRATCH, that it finds a forbidden include and a
# forbidden link, so that a check that sees nothing cannot pass. Fails
# naming each file and line, or each library, that crosses the layer.
cmake_minimum_required(VERSION 3.25)

# Directories of headers the runner must not include.
set(forbidden_roots testkit support kiv kiv_tests verdicts)
# The project's libraries it may link; imported packages (NAME::NAME) too.
set(allowed_targets vc_platform vc_json vc_build_flags)

# Appends to `out` each include of a forbidden root in `files`, as FILE:LINE: TEXT.
function(forbidden_includes out)
  list(JOIN forbidden_roots "|" roots)
  set(found "")
  foreach(file IN LISTS ARGN)
    file(STRINGS "${file}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"](${roots})/")
        list(APPEND found "${file}:${number}: ${line}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Appends to `out` each library in the list that is neither allowed nor a package.
function(forbidden_links out)
  set(found "")
  foreach(library IN LISTS ARGN)
    if(library STREQUAL "" OR library MATCHES "::" OR library IN_LIST allowed_targets)
      continue()
    endif()
    list(APPEND found "${library}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(variable RUNNER_DIR HEADER_DIR SOURCES LINKED SCRATCH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "runner_layer_check.cmake: ${variable} is not given")
  endif()
endforeach()

# The check itself catches a crossing: a header that includes the test kit
# and a link to it.
file(MAKE_DIRECTORY "${SCRATCH}")
set(crossing "${SCRATCH}/crossing.h")
file(WRITE "${crossing}" "#pragma once\n#include <vector>\n  #  include \"testkit/environment_lock.h\"\n")
forbidden_includes(seen "${crossing}")
forbidden_links(linked vc_platform fmt::fmt vc_testkit)
if(NOT seen STREQUAL "${crossing}:3:   #  include \"testkit/environment_lock.h\"" OR
   NOT linked STREQUAL "vc_testkit")
  message(FATAL_ERROR "runner_layer_check.cmake cannot see a crossing: found '${seen}' and '${linked}'")
endif()

string(REPLACE "|" ";" sources "${SOURCES}")
set(files "")
foreach(source IN LISTS sources)
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${RUNNER_DIR}")
  list(APPEND files "${source}")
endforeach()
file(GLOB headers "${HEADER_DIR}/*.h")
list(APPEND files ${headers})
if(NOT sources OR NOT headers)
  message(FATAL_ERROR "runner_layer_check.cmake: no sources in ${RUNNER_DIR} or no headers in ${HEADER_DIR}")
endif()

forbidden_includes(included ${files})
string(REPLACE "|" ";" libraries "${LINKED}")
forbidden_links(linked ${libraries})
if(included OR linked)
  list(JOIN included "\n  " included)
  list(JOIN linked ", " linked)
  message(FATAL_ERROR
    "the runner must depend on the platform layer only (a program's main joins it to the "
    "test kit):\n  includes: ${included}\n  links: ${linked}")
endif()
list(LENGTH files count)
message(STATUS "vc_runner: ${count} files include, and its links name, nothing above the platform layer")
