# The platform layer's own tests, and the child program they start.

if(VC_PLATFORM STREQUAL "windows")
  # The tests that hold on both platforms, and Windows' own process tests
  # with a child tool of their own; the others use POSIX tools and calls.
  add_executable(vc_child_tool testdata/child_tool_windows.cpp)
  target_link_libraries(vc_child_tool PRIVATE vc_platform vc_build_flags)
  target_link_options(vc_child_tool PRIVATE -municode)
  vc_test_program(platform_tests
    SOURCES
      environment_windows_test.cpp
      sqlite_test.cpp
      subprocess_windows_test.cpp
      temp_dir_windows_test.cpp
      timed_read_windows_test.cpp
      utf8_test.cpp
    LINK vc_platform vc_runner_main vc_testkit
    PROGRAMS CHILD_TOOL_BIN=vc_child_tool
    LABEL unit)
  vc_needs_wine_server(platform_tests)
  return()
endif()

# A child with known behaviour (exit codes, signals, floods, its own view of
# descriptors, environment and arguments) for the process tests.
add_executable(vc_child_tool testdata/child_tool.cpp)
target_link_libraries(vc_child_tool PRIVATE vc_platform vc_build_flags)

vc_test_program(platform_tests
  SOURCES
    environment_test.cpp
    fd_stream_test.cpp
    interrupt_test.cpp
    process_start_test.cpp
    file_io_test.cpp
    temp_dir_test.cpp
    sqlite_test.cpp
    subprocess_test.cpp
    utf8_test.cpp
    orphan_adoption_${VC_FACILITY_orphan_adoption}_test.cpp
  LINK vc_platform vc_runner_main vc_testkit
  PROGRAMS CHILD_TOOL_BIN=vc_child_tool
  LABEL unit)
