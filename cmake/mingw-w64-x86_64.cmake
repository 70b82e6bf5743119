# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads),
# and runs the built programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come only from the MinGW-w64 sysroot and from what
# the project builds itself; the host's /usr/include stays out of reach.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine's 64-bit loader lives off PATH; the wine64 package says where.
execute_process(COMMAND dpkg -L wine64 OUTPUT_VARIABLE wine64_files
                RESULT_VARIABLE wine64_listed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT wine64_listed EQUAL 0)
  message(FATAL_ERROR "wine64 is not installed: run scripts/setup-windows.sh")
endif()
string(REGEX MATCH "[^\n]*/wine64(\n|$)" VC_WINE64 "${wine64_files}")
string(STRIP "${VC_WINE64}" VC_WINE64)
if(NOT VC_WINE64)
  message(FATAL_ERROR "wine64 installs no wine64 loader")
endif()
get_filename_component(VC_WINE_DIR ${VC_WINE64} DIRECTORY)
set(VC_WINESERVER ${VC_WINE_DIR}/wineserver)

# One prefix per build directory, made once at configure time; Wine's own
# diagnostics stay off so the programs' output is theirs alone.
set(VC_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${VC_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
    ${VC_WINE64})

# Making a prefix takes seconds: once, when the build directory is configured
# (not for the small projects CMake builds to probe the compiler).
get_property(vc_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT vc_in_try_compile AND NOT EXISTS ${VC_WINEPREFIX}/system.reg)
  message(STATUS "Making the Wine prefix ${VC_WINEPREFIX}")
  execute_process(COMMAND env WINEPREFIX=${VC_WINEPREFIX} WINEDEBUG=-all
                          WINEDLLOVERRIDES=winemenubuilder.exe=d ${VC_WINE64} wineboot --init
                  RESULT_VARIABLE wineboot_status OUTPUT_QUIET ERROR_QUIET)
  # The server saves the new registry when it ends; it need not linger.
  execute_process(COMMAND env WINEPREFIX=${VC_WINEPREFIX} ${VC_WINESERVER} -k)
  execute_process(COMMAND env WINEPREFIX=${VC_WINEPREFIX} ${VC_WINESERVER} -w)
  if(NOT wineboot_status EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed (${wineboot_status}) for ${VC_WINEPREFIX}")
  endif()
endif()
