# The runner's own tests, and the sample program they run as a child.

# Known passing, failing and ignored cases; each leaves a marker file when it runs.
add_executable(sample_cases testdata/sample_cases.cpp)
target_link_libraries(sample_cases PRIVATE vc_runner_main vc_platform vc_build_flags)

add_executable(runner_tests
  check_test.cpp
  junit_report_test.cpp
  options_test.cpp
  registration_test.cpp
  reporter_test.cpp
  run_plan_test.cpp
  runner_test.cpp
)
target_link_libraries(runner_tests
  PRIVATE vc_runner_main vc_platform vc_testkit nlohmann_json::nlohmann_json pugixml::pugixml
          vc_build_flags)
target_compile_definitions(runner_tests PRIVATE SAMPLE_CASES_BIN="$<TARGET_FILE:sample_cases>")
add_dependencies(runner_tests sample_cases)
add_test(NAME runner_tests COMMAND runner_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(runner_tests PROPERTIES LABELS unit)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  vc_needs_wine_server(runner_tests)
endif()
