# What only the POSIX backend has: the process tree, and the facilities
# chosen for this system (facilities.cmake), each with its own test where
# it has one.
include(${CMAKE_CURRENT_LIST_DIR}/facilities.cmake)
set(VC_SYSTEM_SOURCES posix/process_tree.cpp ${VC_FACILITY_SOURCES})
# Orphan adoption has a test for each backend.
set(VC_SYSTEM_TESTS orphan_adoption_${VC_FACILITY_orphan_adoption}_test.cpp)
set(VC_CHILD_TOOL_LINK_OPTIONS "")
