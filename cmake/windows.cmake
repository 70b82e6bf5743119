# Dependencies of the Windows cross-build. The header-only libraries come from
# Debian's -dev packages through a directory that links just their headers, so
# the cross compiler never sees the host's /usr/include; SQLite and pugixml
# are built for the target from the Debian source packages that
# scripts/setup-windows.sh unpacks under third_party/.

set(VC_HOST_INCLUDE /usr/include)
set(VC_HEADER_ONLY_INCLUDE ${PROJECT_BINARY_DIR}/header-only-include)
foreach(header_dir nlohmann CLI fmt)
  if(NOT IS_DIRECTORY ${VC_HOST_INCLUDE}/${header_dir})
    message(FATAL_ERROR "${VC_HOST_INCLUDE}/${header_dir} is missing: run scripts/setup.sh")
  endif()
  file(MAKE_DIRECTORY ${VC_HEADER_ONLY_INCLUDE})
  file(CREATE_LINK ${VC_HOST_INCLUDE}/${header_dir} ${VC_HEADER_ONLY_INCLUDE}/${header_dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VC_HEADER_ONLY_INCLUDE})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VC_HEADER_ONLY_INCLUDE})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VC_HEADER_ONLY_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

function(vc_third_party_dir out name)
  file(GLOB candidates LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/third_party/${name}-*)
  list(LENGTH candidates found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "need exactly one third_party/${name}-*: run scripts/setup-windows.sh")
  endif()
  set(${out} ${candidates} PARENT_SCOPE)
endfunction()

enable_language(C)
vc_third_party_dir(sqlite_dir sqlite3)
add_library(vc_sqlite3 STATIC ${sqlite_dir}/amalgamation/sqlite3.c)
target_include_directories(vc_sqlite3 SYSTEM PUBLIC ${sqlite_dir}/amalgamation)
target_compile_definitions(vc_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
add_library(SQLite::SQLite3 ALIAS vc_sqlite3)

vc_third_party_dir(pugixml_dir pugixml)
add_library(vc_pugixml STATIC ${pugixml_dir}/src/pugixml.cpp)
target_include_directories(vc_pugixml SYSTEM PUBLIC ${pugixml_dir}/src)
add_library(pugixml::pugixml ALIAS vc_pugixml)
set(VC_SQLITE3_ARCHIVE vc_sqlite3)
