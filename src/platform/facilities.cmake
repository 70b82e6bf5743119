# Linux facilities the platform layer uses where they exist, each with a
# POSIX fallback beside it (NAME_linux.cpp / NAME_posix.cpp): the fallbacks
# are what macOS and the BSDs build, and VC_PORTABLE_POSIX forces them on
# Linux too, so that they are built and tested here.
option(VC_PORTABLE_POSIX "Build the POSIX fallbacks even where the Linux facilities exist" OFF)

include(CheckCXXSymbolExists)
check_cxx_symbol_exists(SYS_pidfd_open "sys/syscall.h" VC_HAVE_PIDFD_OPEN)
check_cxx_symbol_exists(SYS_pidfd_send_signal "sys/syscall.h" VC_HAVE_PIDFD_SEND_SIGNAL)
check_cxx_symbol_exists(signalfd "sys/signalfd.h" VC_HAVE_SIGNALFD)
check_cxx_symbol_exists(eventfd "sys/eventfd.h" VC_HAVE_EVENTFD)
check_cxx_symbol_exists(PR_SET_CHILD_SUBREAPER "sys/prctl.h" VC_HAVE_CHILD_SUBREAPER)
check_cxx_symbol_exists(STATX_MNT_ID "sys/stat.h" VC_HAVE_STATX_MNT_ID)
check_cxx_symbol_exists(pipe2 "unistd.h" VC_HAVE_PIPE2)
check_cxx_symbol_exists(F_SETPIPE_SZ "fcntl.h" VC_HAVE_F_SETPIPE_SZ)
check_cxx_symbol_exists(posix_spawn_file_actions_addclosefrom_np "spawn.h" VC_HAVE_SPAWN_CLOSEFROM)
check_cxx_symbol_exists(sigabbrev_np "string.h" VC_HAVE_SIGABBREV_NP)
check_cxx_symbol_exists(MADV_HUGEPAGE "sys/mman.h" VC_HAVE_MADV_HUGEPAGE)
if(EXISTS /proc/self/task)
  set(VC_HAVE_PROC_TASKS TRUE)
endif()

# vc_pick_facility(NAME facility-variable...): NAME_linux.cpp when every
# variable is true and the fallbacks are not forced, else NAME_posix.cpp.
# Sets VC_FACILITY_<NAME> to linux or posix for the tests' choice.
set(VC_FACILITY_SOURCES "")
function(vc_pick_facility name)
  set(variant linux)
  foreach(found IN LISTS ARGN)
    if(VC_PORTABLE_POSIX OR NOT ${found})
      set(variant posix)
    endif()
  endforeach()
  set(VC_FACILITY_${name} ${variant} PARENT_SCOPE)
  set(VC_FACILITY_SOURCES ${VC_FACILITY_SOURCES} ${name}_${variant}.cpp PARENT_SCOPE)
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
vc_pick_facility(signal_names VC_HAVE_SIGABBREV_NP)
vc_pick_facility(memory_advice VC_HAVE_MADV_HUGEPAGE)
