# The support layer's own tests: frame, invocations, fixtures and probe.
# Included from tests/CMakeLists.txt, so paths are relative to tests/.

add_executable(support_tests
  support/captured_output_test.cpp
  support/env_guard_test.cpp
  support/env_lock_test.cpp
  support/kiv_command_test.cpp
  support/perch_fixtures_test.cpp
  support/run_account_test.cpp
  support/sentinel_fixtures_test.cpp
  support/spool_probe_test.cpp
  support/test_home_test.cpp
  support/text_test.cpp
)
target_link_libraries(support_tests
  PRIVATE vc_support vc_runner_main nlohmann_json::nlohmann_json vc_build_flags)
# The process tests start the platform layer's helper child in place of kiv.
target_compile_definitions(support_tests PRIVATE CHILD_TOOL_BIN="$<TARGET_FILE:vc_child_tool>")
add_dependencies(support_tests vc_child_tool)
add_test(NAME support_tests COMMAND support_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(support_tests PROPERTIES LABELS unit)
