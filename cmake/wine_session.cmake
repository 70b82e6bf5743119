# The Wine session that ctest's tests of Windows programs share. Without a
# running wineserver each program started under Wine would launch one and
# wait for it; one persistent session for the whole ctest run, ended at its
# end, keeps starts cheap. Every such test requires the fixture wine_session
# (vc_test_program attaches it in a cross-build).
#   vc_wine_session(PREFIX dir WINE wine-loader WINESERVER wineserver [LABELS label...])
# adds wine.session_start and wine.session_stop, the fixture's setup and
# cleanup, for the Wine prefix PREFIX. A prefix that does not exist is left
# alone: the build that owns it makes it.
function(vc_wine_session)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;WINE;WINESERVER" "LABELS")
  set(script ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh)
  add_test(NAME wine.session_start COMMAND ${script} start ${arg_WINE} ${arg_WINESERVER})
  add_test(NAME wine.session_stop COMMAND ${script} stop ${arg_WINE} ${arg_WINESERVER})
  set_tests_properties(wine.session_start PROPERTIES FIXTURES_SETUP wine_session)
  set_tests_properties(wine.session_stop PROPERTIES FIXTURES_CLEANUP wine_session)
  set_tests_properties(wine.session_start wine.session_stop PROPERTIES
    ENVIRONMENT "WINEPREFIX=${arg_PREFIX};WINEDEBUG=-all")
  if(arg_LABELS)
    set_tests_properties(wine.session_start wine.session_stop PROPERTIES LABELS "${arg_LABELS}")
  endif()
endfunction()

# Marks tests that start Windows programs as needing that session. Tests made
# by vc_test_program have it already.
function(vc_needs_wine_server)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine_session)
endfunction()
