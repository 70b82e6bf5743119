# Every Windows program ctest starts runs under Wine. Without a running
# wineserver each start would launch one and wait for it; one persistent
# session for the whole ctest run, ended at its end, keeps starts cheap.
set(wine_session ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh)
add_test(NAME wine.session_start COMMAND ${wine_session} start ${VC_WINE64} ${VC_WINESERVER})
add_test(NAME wine.session_stop COMMAND ${wine_session} stop ${VC_WINE64} ${VC_WINESERVER})
set_tests_properties(wine.session_start PROPERTIES FIXTURES_SETUP wine_session)
set_tests_properties(wine.session_stop PROPERTIES FIXTURES_CLEANUP wine_session)
set_tests_properties(wine.session_start wine.session_stop PROPERTIES
  ENVIRONMENT "WINEPREFIX=${VC_WINEPREFIX};WINEDEBUG=-all")

# Marks tests that start Windows programs as needing that session.
function(vc_needs_wine_server)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine_session)
endfunction()
