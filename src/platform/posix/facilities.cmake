# Linux facilities the platform layer uses where they exist, each with a
# POSIX fallback beside it (posix/NAME_linux.cpp / posix/NAME_portable.cpp): the fallbacks
# are what macOS and the BSDs build, and VC_PORTABLE_POSIX forces them on
# Linux too, so that they are built and tested here.
option(VC_PORTABLE_POSIX "Build the POSIX fallbacks even where the Linux facilities exist" OFF)

# Each facility as VARIABLE SYMBOL HEADER.
set(vc_facility_symbols
  VC_HAVE_PIDFD_OPEN SYS_pidfd_open sys/syscall.h
  VC_HAVE_PIDFD_SEND_SIGNAL SYS_pidfd_send_signal sys/syscall.h
  VC_HAVE_SIGNALFD signalfd sys/signalfd.h
  VC_HAVE_EVENTFD eventfd sys/eventfd.h
  VC_HAVE_CHILD_SUBREAPER PR_SET_CHILD_SUBREAPER sys/prctl.h
  VC_HAVE_STATX_MNT_ID STATX_MNT_ID sys/stat.h
  VC_HAVE_PIPE2 pipe2 unistd.h
  VC_HAVE_F_SETPIPE_SZ F_SETPIPE_SZ fcntl.h
  VC_HAVE_SPAWN_CLOSEFROM posix_spawn_file_actions_addclosefrom_np spawn.h
  VC_HAVE_SPAWN_SETSID POSIX_SPAWN_SETSID spawn.h
  VC_HAVE_SIGABBREV_NP sigabbrev_np string.h
  VC_HAVE_MADV_HUGEPAGE MADV_HUGEPAGE sys/mman.h)

# Each check is a compile of its own; on Linux one program that needs them
# all answers for every one at once, and only where it fails does each
# facility get its own check. A symbol counts as found when it is a macro or
# a declared name, as check_cxx_symbol_exists counts it.
set(vc_all_facilities_source "")
set(vc_all_facilities_uses "")
set(vc_facility_rest ${vc_facility_symbols})
while(vc_facility_rest)
  list(POP_FRONT vc_facility_rest variable symbol header)
  string(APPEND vc_all_facilities_source "#include <${header}>\n")
  string(APPEND vc_all_facilities_uses
    "#ifndef ${symbol}\n  used += reinterpret_cast<long>(&${symbol});\n#endif\n")
endwhile()
string(APPEND vc_all_facilities_source
  "int main() {\n  long used = 0;\n${vc_all_facilities_uses}  return static_cast<int>(used & 1);\n}\n")
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("${vc_all_facilities_source}" VC_HAVE_ALL_LINUX_FACILITIES)

include(CheckCXXSymbolExists)
set(vc_facility_rest ${vc_facility_symbols})
while(vc_facility_rest)
  list(POP_FRONT vc_facility_rest variable symbol header)
  if(VC_HAVE_ALL_LINUX_FACILITIES)
    set(${variable} TRUE)
  else()
    check_cxx_symbol_exists(${symbol} ${header} ${variable})
  endif()
endwhile()
if(EXISTS /proc/self/task)
  set(VC_HAVE_PROC_TASKS TRUE)
endif()

# vc_pick_facility(NAME facility-variable...): NAME_linux.cpp when every
# variable is true and the fallbacks are not forced, else NAME_portable.cpp.
# Sets VC_FACILITY_<NAME> to linux or portable for the tests' choice.
set(VC_FACILITY_SOURCES "")
function(vc_pick_facility name)
  set(variant linux)
  foreach(found IN LISTS ARGN)
    if(VC_PORTABLE_POSIX OR NOT ${found})
      set(variant portable)
    endif()
  endforeach()
  set(VC_FACILITY_${name} ${variant} PARENT_SCOPE)
  set(VC_FACILITY_SOURCES ${VC_FACILITY_SOURCES} posix/${name}_${variant}.cpp PARENT_SCOPE)
  message(STATUS "platform ${name}: ${variant}")
endfunction()

vc_pick_facility(exit_watch VC_HAVE_PIDFD_OPEN VC_HAVE_PIDFD_SEND_SIGNAL)
vc_pick_facility(stop_signal_wait VC_HAVE_SIGNALFD VC_HAVE_EVENTFD)
# Orphans are adopted only where the sweep for them, which walks /proc's
# lists of children, can find and reap them.
set(orphan_sweep VC_HAVE_CHILD_SUBREAPER VC_HAVE_PROC_TASKS VC_HAVE_PIDFD_OPEN)
vc_pick_facility(orphan_adoption ${orphan_sweep})
vc_pick_facility(process_tree ${orphan_sweep})
vc_pick_facility(mount_identity VC_HAVE_STATX_MNT_ID)
vc_pick_facility(child_descriptors VC_HAVE_PIPE2 VC_HAVE_F_SETPIPE_SZ VC_HAVE_SPAWN_CLOSEFROM)
vc_pick_facility(child_session VC_HAVE_SPAWN_SETSID)
vc_pick_facility(signal_names VC_HAVE_SIGABBREV_NP)
vc_pick_facility(memory_advice VC_HAVE_MADV_HUGEPAGE)
