# The JSON object's own tests.
vc_test_program(json_tests
  SOURCES object_test.cpp
  LINK vc_json vc_runner_main
  LABEL unit)
