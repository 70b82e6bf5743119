# The runner's own tests, and the sample program they run as a child.

# Known passing, failing and ignored cases; each leaves a marker file when it runs.
add_executable(sample_cases testdata/sample_cases.cpp)
target_link_libraries(sample_cases PRIVATE vc_runner_main vc_platform vc_build_flags)

vc_test_program(runner_tests
  SOURCES
    case_execution_test.cpp
    check_test.cpp
    colour_test.cpp
    junit_report_test.cpp
    near_names_test.cpp
    options_test.cpp
    outcome_tally_test.cpp
    registration_test.cpp
    reporter_test.cpp
    rerun_hint_test.cpp
    run_order_test.cpp
    runner_test.cpp
    shell_word_test.cpp
    stop_notices_test.cpp
    time_limit_words_test.cpp
    worker_pool_test.cpp
  LINK vc_runner_main vc_platform vc_testkit nlohmann_json::nlohmann_json pugixml::pugixml
  PROGRAMS SAMPLE_CASES_BIN=sample_cases
  LABEL unit)

# The runner depends on the platform layer only: none of the library's
# sources or headers includes the test kit, the suite's support or kiv, and
# it links none of them (cmake/runner_layer_check.cmake).
add_test(NAME runner_layer_check
  COMMAND ${CMAKE_COMMAND}
    -D RUNNER_DIR=${CMAKE_CURRENT_SOURCE_DIR}
    -D HEADER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/include/runner
    -D "SOURCES=$<JOIN:$<TARGET_PROPERTY:vc_runner,SOURCES>,|>"
    -D "LINKED=$<JOIN:$<TARGET_PROPERTY:vc_runner,LINK_LIBRARIES>,|>"
    -D SCRATCH=${CMAKE_CURRENT_BINARY_DIR}/layer_check
    -P ${PROJECT_SOURCE_DIR}/cmake/runner_layer_check.cmake)
set_tests_properties(runner_layer_check PROPERTIES LABELS unit)
