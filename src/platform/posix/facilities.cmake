# The facilities of the POSIX backend, each built from one of its backends
# (posix/FACILITY_BACKEND.cpp). Every facility has a portable backend, which
# any POSIX system can build; a system with a better means of its own names
# that backend in the table below. A new system is a backend file and a row.
set(vc_facilities
  exit_watch
  stop_signal_wait
  orphan_adoption
  process_tree
  mount_identity
  child_descriptors
  child_session
  signal_names
  memory_advice)

# The system table: for each system (CMAKE_SYSTEM_NAME), FACILITY=BACKEND for
# the facilities it has a backend of its own for. A facility it does not
# name, and every facility of a system it lacks, builds portable.
set(vc_facility_backends_Linux
  exit_watch=linux
  stop_signal_wait=linux
  orphan_adoption=linux
  process_tree=linux
  mount_identity=linux
  child_descriptors=linux
  child_session=linux
  signal_names=linux
  memory_advice=linux)

# What each backend other than portable needs, as checks below
# (vc_needs_FACILITY_BACKEND); where one fails, the facility is portable.
set(vc_needs_exit_watch_linux VC_HAVE_PIDFD_OPEN VC_HAVE_PIDFD_SEND_SIGNAL)
set(vc_needs_stop_signal_wait_linux VC_HAVE_SIGNALFD VC_HAVE_EVENTFD)
# Orphans are adopted only where the sweep for them, which walks /proc's
# lists of children, can find and reap them.
set(vc_orphan_sweep VC_HAVE_CHILD_SUBREAPER VC_HAVE_PROC_TASKS VC_HAVE_PIDFD_OPEN)
set(vc_needs_orphan_adoption_linux ${vc_orphan_sweep})
set(vc_needs_process_tree_linux ${vc_orphan_sweep})
set(vc_needs_mount_identity_linux VC_HAVE_STATX_MNT_ID)
set(vc_needs_child_descriptors_linux VC_HAVE_PIPE2 VC_HAVE_F_SETPIPE_SZ VC_HAVE_SPAWN_CLOSEFROM)
set(vc_needs_child_session_linux VC_HAVE_SPAWN_SETSID)
set(vc_needs_signal_names_linux VC_HAVE_SIGABBREV_NP)
set(vc_needs_memory_advice_linux VC_HAVE_MADV_HUGEPAGE)

# The fallbacks are what macOS and the BSDs build; VC_PORTABLE_POSIX forces
# them on Linux too, so that they are built and tested here.
option(VC_PORTABLE_POSIX "Build the POSIX fallbacks even where the Linux facilities exist" OFF)

# The checks, each as VARIABLE SYMBOL HEADER: a symbol counts as found when
# it is a macro or a declared name, as check_cxx_symbol_exists counts it.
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

# Each facility's candidate: the backend the table names for this system.
set(vc_needed_checks "")
foreach(facility IN LISTS vc_facilities)
  set(vc_candidate_${facility} portable)
endforeach()
if(NOT VC_PORTABLE_POSIX)
  foreach(entry IN LISTS vc_facility_backends_${CMAKE_SYSTEM_NAME})
    string(REPLACE "=" ";" facility_and_backend ${entry})
    list(GET facility_and_backend 0 facility)
    list(GET facility_and_backend 1 backend)
    set(vc_candidate_${facility} ${backend})
    list(APPEND vc_needed_checks ${vc_needs_${facility}_${backend}})
  endforeach()
endif()

# Only the checks a candidate needs run. Each is a compile of its own; one
# program that needs them all answers for every one at once, and only where
# it fails does each get its own check.
set(vc_checks_source "")
set(vc_checks_uses "")
set(vc_checks "")
set(vc_facility_rest ${vc_facility_symbols})
while(vc_facility_rest)
  list(POP_FRONT vc_facility_rest variable symbol header)
  if(variable IN_LIST vc_needed_checks)
    list(APPEND vc_checks ${variable} ${symbol} ${header})
    string(APPEND vc_checks_source "#include <${header}>\n")
    string(APPEND vc_checks_uses
      "#ifndef ${symbol}\n  used += reinterpret_cast<long>(&${symbol});\n#endif\n")
  endif()
endwhile()
if(vc_checks)
  string(APPEND vc_checks_source
    "int main() {\n  long used = 0;\n${vc_checks_uses}  return static_cast<int>(used & 1);\n}\n")
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("${vc_checks_source}" VC_HAVE_ALL_CHECKED_SYMBOLS)
  include(CheckCXXSymbolExists)
  while(vc_checks)
    list(POP_FRONT vc_checks variable symbol header)
    if(VC_HAVE_ALL_CHECKED_SYMBOLS)
      set(${variable} TRUE)
    else()
      check_cxx_symbol_exists(${symbol} ${header} ${variable})
    endif()
  endwhile()
endif()
if(EXISTS /proc/self/task)
  set(VC_HAVE_PROC_TASKS TRUE)
endif()

# Each facility builds its candidate when the system passes every check the
# candidate needs, else its portable backend. VC_FACILITY_<NAME> names the
# backend built, for the tests' choice.
set(VC_FACILITY_SOURCES "")
foreach(facility IN LISTS vc_facilities)
  set(backend ${vc_candidate_${facility}})
  foreach(found IN LISTS vc_needs_${facility}_${backend})
    if(NOT ${found})
      set(backend portable)
    endif()
  endforeach()
  set(VC_FACILITY_${facility} ${backend})
  list(APPEND VC_FACILITY_SOURCES posix/${facility}_${backend}.cpp)
  message(STATUS "platform ${facility}: ${backend}")
endforeach()
