# version_changelog_add_tests: registers the suite's cases with a parent
# project's ctest, against the parent's own kiv.
#
#   version_changelog_add_tests(KIV <target-or-path>
#                               [WORKING_DIRECTORY <dir>] [PREFIX <name>]
#                               [WRAPPER <word>...]
#                               [REFERENCE_GENERATOR <word>...])
#
# One test per case, PREFIX.CASE (default prefix: version_changelog),
# labelled "suite", each running version_changelog::suite with --exact CASE
# from WORKING_DIRECTORY (default: the top of the source tree, where the block
# case reads tests/fixtures/version_changelog_block_reference.txt). The cases
# come from the built suite's --list, written at build time by the target
# PREFIX_cases. KIV is a target (then built with that listing, so ctest after
# a build judges the fresh kiv) or a path (relative to this source
# directory). WRAPPER is put in front of KIV for every run (KIV_WRAPPER);
# KIV_BIN set and not empty in ctest's environment judges another kiv.
#
# With REFERENCE_GENERATOR, a command that prints the canonical block among
# other lines (its first word may be a target), the target
# PREFIX_update_reference writes that block to the reference file, and the
# block case's notes name that target's command and WORKING_DIRECTORY.

function(version_changelog_add_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "KIV;WORKING_DIRECTORY;PREFIX"
    "WRAPPER;REFERENCE_GENERATOR")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "version_changelog_add_tests: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_KIV)
    message(FATAL_ERROR "version_changelog_add_tests: KIV <target-or-path> is required")
  endif()
  if(NOT TARGET version_changelog::suite)
    message(FATAL_ERROR "version_changelog_add_tests: no version_changelog::suite; bring it in "
      "first (add_subdirectory, FetchContent or find_package(version_changelog))")
  endif()
  if(NOT arg_PREFIX)
    set(arg_PREFIX version_changelog)
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  endif()
  get_filename_component(workdir ${arg_WORKING_DIRECTORY} ABSOLUTE
    BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  _version_changelog_kiv_path(kiv ${arg_KIV})
  list(JOIN arg_WRAPPER " " wrapper)

  set(regenerate "")
  if(arg_REFERENCE_GENERATOR)
    _version_changelog_update_command(regenerate ${arg_PREFIX})
  endif()
  _version_changelog_add_listing(${arg_PREFIX} "${kiv}" "${workdir}" "${wrapper}" "${regenerate}")
  if(TARGET ${arg_KIV})
    add_dependencies(${arg_PREFIX}_cases ${arg_KIV})
  endif()
  if(arg_REFERENCE_GENERATOR)
    _version_changelog_add_reference_target(${arg_PREFIX} ${workdir} ${arg_REFERENCE_GENERATOR})
  endif()
endfunction()

# Sets OUT to the file of KIV: a target's through a generator expression,
# else the path made absolute against the calling source directory.
function(_version_changelog_kiv_path out kiv)
  if(TARGET ${kiv})
    set(${out} $<TARGET_FILE:${kiv}> PARENT_SCOPE)
  else()
    get_filename_component(path ${kiv} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(${out} ${path} PARENT_SCOPE)
  endif()
endfunction()

# Sets OUT to the command line that runs PREFIX_update_reference, as it is
# typed: a build directory with characters a shell would take apart is put
# in single quotes.
function(_version_changelog_update_command out prefix)
  set(dir "${CMAKE_BINARY_DIR}")
  if(NOT dir MATCHES "^[A-Za-z0-9_./+,:=@%-]+$")
    string(REPLACE "'" "'\\''" dir "${dir}")
    set(dir "'${dir}'")
  endif()
  set(${out} "cmake --build ${dir} --target ${prefix}_update_reference" PARENT_SCOPE)
endfunction()

# The target PREFIX_cases lists the built suite's cases into a ctest file
# whenever the suite changes; ctest includes it, or, before a build, runs a
# test that says the cases are not built yet. REGENERATE, when not empty,
# is the command the block case's notes name.
function(_version_changelog_add_listing prefix kiv workdir wrapper regenerate)
  set(suite version_changelog::suite)
  get_target_property(aliased ${suite} ALIASED_TARGET)
  get_target_property(imported ${suite} IMPORTED)
  if(aliased)
    set(suite ${aliased})
  endif()
  set(depends $<TARGET_FILE:${suite}> ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_changelog_discover.cmake)
  if(NOT imported)
    list(APPEND depends ${suite})
  endif()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_cases)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(cases ${base}-$<CONFIG>.cmake)
    set(cases_at_test_time "${base}-\${CTEST_CONFIGURATION_TYPE}.cmake")
  else()
    set(cases ${base}.cmake)
    set(cases_at_test_time ${cases})
  endif()
  add_custom_command(OUTPUT ${cases}
    COMMAND ${CMAKE_COMMAND}
      -D SUITE=$<TARGET_FILE:${suite}>
      -D KIV=${kiv}
      -D WORKDIR=${workdir}
      -D PREFIX=${prefix}
      -D WRAPPER=${wrapper}
      "-DREGENERATE=${regenerate}"
      -D OUT=${cases}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_changelog_discover.cmake
    DEPENDS ${depends}
    COMMENT "Listing the cases of version_changelog as ${prefix}.*"
    VERBATIM)
  add_custom_target(${prefix}_cases ALL DEPENDS ${cases})

  set(include_file ${base}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${cases_at_test_time}\")\n"
    "  include(\"${cases_at_test_time}\")\n"
    "else()\n"
    "  add_test([=[${prefix}_NOT_BUILT]=] [=[${CMAKE_COMMAND}]=] -E echo\n"
    "    [=[the cases are not built yet: build the target ${prefix}_cases (or all) first]=])\n"
    "  set_tests_properties([=[${prefix}_NOT_BUILT]=] PROPERTIES FAIL_REGULAR_EXPRESSION \"not built\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The target PREFIX_update_reference: runs the generator and writes the block
# it prints to WORKDIR/tests/fixtures/version_changelog_block_reference.txt.
function(_version_changelog_add_reference_target prefix workdir program)
  if(TARGET ${program})
    set(words $<TARGET_FILE:${program}> ${ARGN})
  else()
    set(words ${program} ${ARGN})
  endif()
  # A list cannot cross -D whole: its words travel joined by "|".
  list(JOIN words "|" generator)
  add_custom_target(${prefix}_update_reference
    COMMAND ${CMAKE_COMMAND}
      -D GENERATOR=${generator}
      -D REFERENCE=${workdir}/tests/fixtures/version_changelog_block_reference.txt
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_changelog_update_reference.cmake
    COMMENT "Writing the reference block from ${program}"
    VERBATIM)
  if(TARGET ${program})
    add_dependencies(${prefix}_update_reference ${program})
  endif()
endfunction()
