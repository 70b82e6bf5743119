# version_changelog_add_tests: registers the suite's cases with a parent
# project's ctest, against the parent's own kiv.
#
#   version_changelog_add_tests(KIV <target-or-path>
#                               [WORKING_DIRECTORY <dir>] [PREFIX <name>]
#                               [WRAPPER <word>...] [TIMEOUT <seconds>]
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
# TIMEOUT (whole seconds, default 60; 0: none) is each kiv run's limit, the
# suite's --timeout: a kiv that hangs fails its case, which names the run
# and what it left, and the case's home is removed. ctest's own TIMEOUT of
# each test is 10 s more, for the suite to stop kiv and say so; it only
# ends a suite that itself hangs.
#
# A multi-config generator lists the cases per configuration; ctest without
# -C runs those of the configuration a build without --config makes (else
# the one configuration built, else it says which -C to add).
#
# With REFERENCE_GENERATOR, a command that prints the canonical block among
# other lines (its first word may be a target), the target
# PREFIX_update_reference writes that block to the reference file, and the
# block case's notes name that target's command and WORKING_DIRECTORY.

function(version_changelog_add_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "KIV;WORKING_DIRECTORY;PREFIX;TIMEOUT"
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
  if(NOT DEFINED arg_TIMEOUT)
    # Far above any sound kiv run (milliseconds), well below a CI job's limit.
    set(arg_TIMEOUT 60)
  endif()
  if(NOT arg_TIMEOUT MATCHES "^[0-9]+$" OR arg_TIMEOUT GREATER 1000000)
    message(FATAL_ERROR "version_changelog_add_tests: TIMEOUT must be whole seconds from 0 "
      "(no limit) to 1000000, not '${arg_TIMEOUT}'")
  endif()
  # enable_testing() may come later in the directory: asked at its end, once.
  get_property(testing_checked DIRECTORY PROPERTY _VERSION_CHANGELOG_TESTING_CHECKED)
  if(NOT testing_checked)
    set_property(DIRECTORY PROPERTY _VERSION_CHANGELOG_TESTING_CHECKED ON)
    cmake_language(DEFER CALL _version_changelog_check_testing_enabled
      ${CMAKE_CURRENT_SOURCE_DIR})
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
  _version_changelog_add_listing(${arg_PREFIX} "${kiv}" "${workdir}" "${wrapper}" "${regenerate}"
    "${arg_TIMEOUT}")
  if(TARGET ${arg_KIV})
    add_dependencies(${arg_PREFIX}_cases ${arg_KIV})
  endif()
  if(arg_REFERENCE_GENERATOR)
    _version_changelog_add_reference_target(${arg_PREFIX} ${workdir} ${arg_REFERENCE_GENERATOR})
  endif()
endfunction()

# Run at the end of DIRECTORY, where version_changelog_add_tests was called:
# without enable_testing() (or include(CTest)) there, ctest finds no case.
function(_version_changelog_check_testing_enabled directory)
  if(NOT CMAKE_TESTING_ENABLED)
    message(WARNING "version_changelog_add_tests: testing is not enabled in ${directory}, so "
      "ctest finds none of the cases registered there: call enable_testing() (or include(CTest), "
      "with BUILD_TESTING on) in that directory and in the top-level one")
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
function(_version_changelog_add_listing prefix kiv workdir wrapper regenerate timeout)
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
  else()
    set(cases ${base}.cmake)
  endif()
  add_custom_command(OUTPUT ${cases}
    COMMAND ${CMAKE_COMMAND}
      -D SUITE=$<TARGET_FILE:${suite}>
      -D KIV=${kiv}
      -D WORKDIR=${workdir}
      -D PREFIX=${prefix}
      -D WRAPPER=${wrapper}
      -D TIMEOUT=${timeout}
      "-DREGENERATE=${regenerate}"
      -D OUT=${cases}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_changelog_discover.cmake
    DEPENDS ${depends}
    COMMENT "Listing the cases of version_changelog as ${prefix}.*"
    VERBATIM)
  add_custom_target(${prefix}_cases ALL DEPENDS ${cases})

  set(include_file ${base}_include.cmake)
  if(multi_config)
    _version_changelog_multi_config_include(${include_file} ${prefix} ${base})
  else()
    file(WRITE ${include_file}
      "if(EXISTS \"${cases}\")\n"
      "  include(\"${cases}\")\n"
      "else()\n"
      "  add_test([=[${prefix}_NOT_BUILT]=] [=[${CMAKE_COMMAND}]=] -E echo\n"
      "    [=[the cases are not built yet: build the target ${prefix}_cases (or all) first]=])\n"
      "  set_tests_properties([=[${prefix}_NOT_BUILT]=] PROPERTIES FAIL_REGULAR_EXPRESSION \"not built\")\n"
      "endif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Writes INCLUDE_FILE for a multi-config generator: ctest -C CONFIG includes
# BASE-CONFIG.cmake; without -C, the configuration a build without --config
# makes (CMAKE_DEFAULT_BUILD_TYPE, else the first configuration), else the
# only one listed. Where none fits, a test says which build or -C to add.
function(_version_changelog_multi_config_include include_file prefix base)
  if(CMAKE_DEFAULT_BUILD_TYPE)
    set(default_config ${CMAKE_DEFAULT_BUILD_TYPE})
  else()
    list(GET CMAKE_CONFIGURATION_TYPES 0 default_config)
  endif()
  list(JOIN CMAKE_CONFIGURATION_TYPES "]=] [=[" configurations)
  file(WRITE ${include_file}
    "set(_vc_config \"\${CTEST_CONFIGURATION_TYPE}\")\n"
    "# The configurations whose cases are listed, in the build's order.\n"
    "set(_vc_listed \"\")\n"
    "foreach(_vc_listed_config IN ITEMS [=[${configurations}]=])\n"
    "  if(EXISTS \"${base}-\${_vc_listed_config}.cmake\")\n"
    "    list(APPEND _vc_listed \"\${_vc_listed_config}\")\n"
    "  endif()\n"
    "endforeach()\n"
    "list(LENGTH _vc_listed _vc_count)\n"
    "list(FIND _vc_listed [=[${default_config}]=] _vc_default_at)\n"
    "if(_vc_config STREQUAL \"\" AND _vc_default_at EQUAL -1 AND _vc_count EQUAL 1)\n"
    "  set(_vc_config \"\${_vc_listed}\")\n"
    "endif()\n"
    "if(_vc_config STREQUAL \"\")\n"
    "  set(_vc_config [=[${default_config}]=])\n"
    "  set(_vc_asked \"ctest without -C runs the cases of ${default_config}, the configuration a build without --config makes, and they are\")\n"
    "else()\n"
    "  set(_vc_asked \"the cases of \${_vc_config} are\")\n"
    "endif()\n"
    "if(EXISTS \"${base}-\${_vc_config}.cmake\")\n"
    "  include(\"${base}-\${_vc_config}.cmake\")\n"
    "else()\n"
    "  if(_vc_listed)\n"
    "    list(JOIN _vc_listed \", \" _vc_built)\n"
    "    list(GET _vc_listed 0 _vc_first)\n"
    "    set(_vc_remedy \"build that configuration (--config \${_vc_config}), or run ctest -C \${_vc_first} (built: \${_vc_built})\")\n"
    "  else()\n"
    "    set(_vc_remedy \"build the target ${prefix}_cases (or all) with --config \${_vc_config} first\")\n"
    "  endif()\n"
    "  add_test([=[${prefix}_NOT_BUILT]=] [=[${CMAKE_COMMAND}]=] -E echo\n"
    "    \"\${_vc_asked} not built yet: \${_vc_remedy}\")\n"
    "  set_tests_properties([=[${prefix}_NOT_BUILT]=] PROPERTIES FAIL_REGULAR_EXPRESSION \"not built\")\n"
    "endif()\n")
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
