# Writes the reference block from kiv's own renderer: runs GENERATOR (words
# joined by "|"), keeps exactly the block it prints (from the line
# "<qrx-version-changelog>" to the line "</qrx-version-changelog>"; the lines
# around it are dropped), writes it to REFERENCE when it differs and says
# "unchanged: REFERENCE" or "updated: REFERENCE" on stdout.
#
#   cmake -D GENERATOR=program|arg... -D REFERENCE=file -P version_changelog_update_reference.cmake

string(REPLACE "|" ";" generator "${GENERATOR}")
execute_process(
  COMMAND ${generator}
  OUTPUT_VARIABLE printed
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator ${generator} failed with ${status}; its output:\n${printed}")
endif()

set(opening "<qrx-version-changelog>\n")
set(closing "\n</qrx-version-changelog>\n")
# Tags count only as whole lines.
string(PREPEND printed "\n")
string(APPEND printed "\n")
string(FIND "${printed}" "\n${opening}" start)
set(block "")
if(start GREATER_EQUAL 0)
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${printed}" ${start} -1 from_opening)
  string(FIND "${from_opening}" "${closing}" end)
  if(end GREATER_EQUAL 0)
    string(LENGTH "${closing}" closing_length)
    math(EXPR length "${end} + ${closing_length}")
    string(SUBSTRING "${from_opening}" 0 ${length} block)
  endif()
endif()
if(block STREQUAL "")
  message(FATAL_ERROR "the generator printed no whole block; its output:\n${printed}")
endif()

set(current "")
if(EXISTS "${REFERENCE}")
  file(READ "${REFERENCE}" current)
endif()
if(current STREQUAL block)
  set(said "unchanged: ${REFERENCE}")
else()
  file(WRITE "${REFERENCE}" "${block}")
  set(said "updated: ${REFERENCE}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${said}")
