# cmake --install: the suite in bin/, the CMake package that imports it as
# version_changelog::suite with version_changelog_add_tests() in
# lib/cmake/version_changelog/, the README and the manual in
# share/doc/version_changelog/ (laid out as in the source tree, so their links
# between each other resolve).
# Every installed path is relative to the prefix, so the tree can be moved.
# A parent project that brings the suite in installs none of it unless asked.
option(VC_INSTALL "Install the suite and its CMake package" ${PROJECT_IS_TOP_LEVEL})
if(NOT VC_INSTALL)
  return()
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(vc_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/version_changelog)
install(TARGETS version_changelog EXPORT version_changelog_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT version_changelog_targets
  NAMESPACE version_changelog::
  FILE version_changelog-targets.cmake
  DESTINATION ${vc_package_dir})
configure_package_config_file(cmake/version_changelog-config.cmake.in
  ${PROJECT_BINARY_DIR}/version_changelog-config.cmake
  INSTALL_DESTINATION ${vc_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/version_changelog-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/version_changelog-config.cmake
    ${PROJECT_BINARY_DIR}/version_changelog-config-version.cmake
    cmake/version_changelog_add_tests.cmake
    cmake/version_changelog_discover.cmake
    cmake/version_changelog_update_reference.cmake
  DESTINATION ${vc_package_dir})
set(vc_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/version_changelog)
install(FILES README.md ARCHITECTURE.md DESTINATION ${vc_doc_dir})
install(DIRECTORY docs/ DESTINATION ${vc_doc_dir}/docs FILES_MATCHING PATTERN "*.md")
install(FILES bench/README.md DESTINATION ${vc_doc_dir}/bench)

# cpack -G DEB: the same tree as a Debian package.
if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME version-changelog)
  set(CPACK_PACKAGE_VENDOR "version_changelog developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Integration test suite for the version-change reminder of kiv")
  set(CPACK_PACKAGE_CONTACT "version_changelog developers <version_changelog@localhost>")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  include(CPack)
endif()
