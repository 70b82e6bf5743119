# The platform layer's own tests, and the child program they start.

# A child with known behaviour (exit codes, floods, stops, its own view of
# environment, arguments and, on POSIX, signals and descriptors) for the
# process tests: the modes of every system, and this system's own.
add_executable(vc_child_tool testdata/child_tool.cpp testdata/${VC_PLATFORM}/child_tool.cpp)
target_include_directories(vc_child_tool PRIVATE testdata)
target_link_libraries(vc_child_tool PRIVATE vc_platform vc_runner vc_testkit vc_build_flags)
target_link_options(vc_child_tool PRIVATE ${VC_CHILD_TOOL_LINK_OPTIONS})

# Each concept's tests, on every system (a case that needs what a system
# lacks is skipped there, saying so), and the system's own.
set(platform_test_sources
  environment_test.cpp
  fd_stream_test.cpp
  file_io_test.cpp
  interrupt_test.cpp
  process_start_test.cpp
  sqlite_test.cpp
  subprocess_test.cpp
  temp_dir_test.cpp
  timed_read_test.cpp
  utf8_test.cpp
  ${VC_SYSTEM_TESTS})
vc_test_program(platform_tests
  SOURCES ${platform_test_sources}
  LINK vc_platform vc_runner_main vc_testkit
  PROGRAMS CHILD_TOOL_BIN=vc_child_tool
  LABEL unit)
