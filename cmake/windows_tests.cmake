# Every Windows program ctest starts runs under Wine. Without a running
# wineserver each start would launch one and wait for it; one persistent
# server for the whole ctest run, stopped at its end, keeps starts cheap.
# `wineserver -p` exits with 2 when a server already serves the prefix.
add_test(NAME wine.server_start
         COMMAND sh -c "\"$1\" -p; status=$?; [ $status -eq 0 ] || [ $status -eq 2 ]"
                 sh ${VC_WINESERVER})
add_test(NAME wine.server_stop COMMAND ${VC_WINESERVER} -k)
set_tests_properties(wine.server_start PROPERTIES FIXTURES_SETUP wine_server
                     ENVIRONMENT "WINEPREFIX=${VC_WINEPREFIX};WINEDEBUG=-all")
set_tests_properties(wine.server_stop PROPERTIES FIXTURES_CLEANUP wine_server
                     ENVIRONMENT "WINEPREFIX=${VC_WINEPREFIX};WINEDEBUG=-all")

# Marks tests that start Windows programs as needing that server.
function(vc_needs_wine_server)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine_server)
endfunction()
