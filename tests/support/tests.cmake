# The support layer's own tests: frame, invocations, fixtures and probe.
# Included from tests/CMakeLists.txt, so paths are relative to tests/.

# The process tests start the platform layer's helper child in place of kiv;
# the home-layout tests start the testkit's layout program.
vc_test_program(support_tests
  SOURCES
    support/captured_output_test.cpp
    support/env_guard_test.cpp
    support/env_lock_test.cpp
    support/home_layout_test.cpp
    support/kiv_command_test.cpp
    support/perch_fixtures_test.cpp
    support/removal_words_test.cpp
    support/run_account_test.cpp
    support/sentinel_fixtures_test.cpp
    support/spool_probe_test.cpp
    support/test_home_test.cpp
    support/text_test.cpp
  LINK vc_support vc_runner_main nlohmann_json::nlohmann_json
  PROGRAMS CHILD_TOOL_BIN=vc_child_tool KIV_HOME_LAYOUT_BIN=kiv_home_layout
  LABEL unit)
target_include_directories(support_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
