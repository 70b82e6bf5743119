# The suite and a Windows kiv.exe, proven on this Debian host under Wine:
#   windows preset: the Windows suite judges the kiv.exe built beside it
#     (every case passes); the Linux suite judges that kiv.exe through the
#     wrapper (every case passes; VC_HOST_SUITE names it); the Windows suite
#     judges an idle kiv.exe and fails the cases it should with the messages
#     Linux gives.
#   Linux builds: the Linux suite judges an idle kiv with those same
#     messages, and judges a Windows kiv.exe through Wine (VC_WINDOWS_KIV).
#   Both: the suite passes with its test homes under a temporary directory
#     named in Latin-1, Greek, CJK and an emoji.
# A test whose kiv or suite is not there, or not named, is skipped and says
# why. The presets name the other build's programs (VC_HOST_SUITE,
# VC_WINDOWS_KIV): they are where the build directories are chosen.
set(judge_kiv ${CMAKE_CURRENT_SOURCE_DIR}/scripts/judge_kiv.sh)
set(idle_kiv_failures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/idle_kiv_failures.txt)

# The temporary directory whose name no ANSI code page holds whole.
set(unicode_temp ${CMAKE_CURRENT_BINARY_DIR}/unicode-temp/José-Ωμέγα-李-😀)
file(MAKE_DIRECTORY ${unicode_temp})

# A kiv that does nothing and exits 0, built for each platform.
add_executable(idle_kiv testdata/idle_kiv.cpp)
target_link_libraries(idle_kiv PRIVATE vc_build_flags)

# Runs judge_kiv.sh as test NAME from the repo root:
#   vc_judge_kiv(NAME EXPECTED pass|FILE NEEDS file... COMMAND word...
#                [ENVIRONMENT NAME=value...] [WINE])
function(vc_judge_kiv name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WINE" "EXPECTED" "NEEDS;COMMAND;ENVIRONMENT")
  add_test(NAME ${name}
    COMMAND sh ${judge_kiv} ${arg_EXPECTED} ${arg_NEEDS} -- ${arg_COMMAND}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS windows SKIP_RETURN_CODE 77)
  if(arg_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  if(arg_WINE)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_session)
  endif()
endfunction()

# Adds test NAME, skipped with REASON: what it needs is missing.
function(vc_skipped_judge name reason)
  add_test(NAME ${name} COMMAND sh -c "echo \"skipped: $1\"; exit 77" sh "${reason}")
  set_tests_properties(${name} PROPERTIES LABELS windows SKIP_RETURN_CODE 77)
endfunction()

if(VC_UNDER_WINE)
  set(windows_bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set(suite_exe $<TARGET_FILE:version_changelog>)
  # KIV_BIN empty: the suite judges the kiv.exe beside it.
  vc_judge_kiv(windows.suite_judges_kiv_exe EXPECTED pass
    NEEDS ${windows_bin}/kiv.exe
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${suite_exe}
    ENVIRONMENT KIV_BIN= JUDGE_NO_ESCAPEE_NOTE=1 WINE)
  vc_judge_kiv(windows.suite_fails_an_idle_kiv_exe EXPECTED ${idle_kiv_failures}
    NEEDS $<TARGET_FILE:idle_kiv>
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${suite_exe}
    ENVIRONMENT KIV_BIN=$<TARGET_FILE:idle_kiv> WINE)
  set(VC_HOST_SUITE "" CACHE FILEPATH
    "The suite built for this host, to judge this build's kiv.exe through KIV_WRAPPER (empty: none)")
  if(VC_HOST_SUITE)
    vc_judge_kiv(windows.host_suite_judges_kiv_exe_through_wrapper EXPECTED pass
      NEEDS ${windows_bin}/kiv.exe ${VC_HOST_SUITE}
      COMMAND ${VC_HOST_SUITE}
      ENVIRONMENT KIV_BIN=${windows_bin}/kiv.exe "KIV_WRAPPER=${KIV_WRAPPER}" WINE)
  else()
    vc_skipped_judge(windows.host_suite_judges_kiv_exe_through_wrapper
      "no host suite is named (configure with -DVC_HOST_SUITE=PATH, as the windows preset does)")
  endif()
  # Wine sets TMP and TEMP from its registry, so cmd sets them for the suite
  # (Wine's drive Z: is the host's root).
  string(REPLACE "/" "\\" windows_temp "Z:${unicode_temp}")
  string(REPLACE "/" "\\" windows_suite "Z:${windows_bin}/version_changelog.exe")
  vc_judge_kiv(windows.suite_judges_kiv_exe_under_a_unicode_temp EXPECTED pass
    NEEDS ${windows_bin}/kiv.exe
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c set "TMP=${windows_temp}&&"
            set "TEMP=${windows_temp}&&" ${windows_suite}
    ENVIRONMENT KIV_BIN= WINE)
  return()
endif()

vc_judge_kiv(version_changelog.fails_an_idle_kiv EXPECTED ${idle_kiv_failures}
  NEEDS $<TARGET_FILE:idle_kiv>
  COMMAND $<TARGET_FILE:version_changelog>
  ENVIRONMENT KIV_BIN=$<TARGET_FILE:idle_kiv> KIV_WRAPPER=)
set_tests_properties(version_changelog.fails_an_idle_kiv PROPERTIES LABELS suite)
vc_judge_kiv(version_changelog.passes_under_a_unicode_tmpdir EXPECTED pass
  NEEDS $<TARGET_FILE:kiv>
  COMMAND $<TARGET_FILE:version_changelog>
  ENVIRONMENT TMPDIR=${unicode_temp} KIV_BIN=$<TARGET_FILE:kiv> KIV_WRAPPER=)
set_tests_properties(version_changelog.passes_under_a_unicode_tmpdir PROPERTIES LABELS suite)

# A kiv.exe from the windows preset, run through Wine in the prefix made
# beside it, in one Wine session for the run.
set(VC_WINDOWS_KIV "" CACHE FILEPATH
  "A Windows kiv.exe for the Linux suite to judge through Wine (empty: none)")
find_program(VC_WINE wine)
find_program(VC_WINESERVER wineserver)
if(NOT VC_WINDOWS_KIV)
  vc_skipped_judge(windows.suite_judges_kiv_exe_through_wine
    "no Windows kiv.exe is named (configure with -DVC_WINDOWS_KIV=PATH, as the presets do)")
  return()
endif()
if(NOT (VC_WINE AND VC_WINESERVER))
  vc_skipped_judge(windows.suite_judges_kiv_exe_through_wine
    "Wine is not installed (scripts/setup-windows.sh installs it)")
  return()
endif()
get_filename_component(windows_prefix ${VC_WINDOWS_KIV}/../../wineprefix ABSOLUTE)
vc_wine_session(PREFIX ${windows_prefix} WINE ${VC_WINE} WINESERVER ${VC_WINESERVER}
  LABELS windows)
set(windows_wrapper "env WINEPREFIX=${windows_prefix} WINEDEBUG=-all ${VC_WINE}")
vc_judge_kiv(windows.suite_judges_kiv_exe_through_wine EXPECTED pass
  NEEDS ${VC_WINDOWS_KIV} ${windows_prefix}/system.reg
  COMMAND $<TARGET_FILE:version_changelog>
  ENVIRONMENT KIV_BIN=${VC_WINDOWS_KIV} "KIV_WRAPPER=${windows_wrapper}" WINE)
# A kiv project that found the installed suite judges that kiv.exe by path
# through its WRAPPER (installs this build; not repeated in sanitizer builds).
if(NOT VC_SANITIZE)
  separate_arguments(windows_wrapper_words UNIX_COMMAND "${windows_wrapper}")
  add_test(NAME windows.parent_project_judges_kiv_exe_through_wrapper
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/parent_project_test.sh
      ${CMAKE_COMMAND} ${CMAKE_CTEST_COMMAND} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
      --wrapper ${VC_WINDOWS_KIV} ${windows_wrapper_words})
  set_tests_properties(windows.parent_project_judges_kiv_exe_through_wrapper PROPERTIES
    LABELS windows SKIP_RETURN_CODE 77 FIXTURES_REQUIRED wine_session
    ENVIRONMENT CXX=${CMAKE_CXX_COMPILER})
endif()
