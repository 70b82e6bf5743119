# Writes OUT, a header that defines VC_KIV_WRAPPER as a C++ string literal
# holding the bytes of WRAPPER, each written as a \x escape: whatever the
# value holds (quotes, semicolons, backslashes, spaces) stays data. Used by
# tests/CMakeLists.txt (include, with WRAPPER and OUT set) and by a test
# (cmake -D WRAPPER=... -D OUT=... -P). The file is rewritten only when its
# text changes, so an unchanged wrapper rebuilds nothing.

string(HEX "${WRAPPER}" wrapper_hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" wrapper_literal "${wrapper_hex}")
set(wrapper_header "#pragma once\n// Written by write_wrapper_header.cmake from KIV_WRAPPER.\n")
string(APPEND wrapper_header "#define VC_KIV_WRAPPER \"${wrapper_literal}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" wrapper_old)
else()
  set(wrapper_old "")
endif()
if(NOT wrapper_old STREQUAL wrapper_header)
  file(WRITE "${OUT}" "${wrapper_header}")
endif()
