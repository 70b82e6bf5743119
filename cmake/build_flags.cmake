# Optimisation and debug information of the project's own targets (those
# linking vc_build_flags) in a RelWithDebInfo build, the presets' default.
# CMake's -O2 -g compiles the first build in about twice the time of -Og -g1
# (bench/README.md); -Og keeps the code close to the source and -g1 keeps line
# tables and function names (backtraces, breakpoints on lines), but not local
# variables. Empty gives CMake's own -O2 -g; "-Og -g" a build to step through.
set(VC_RELWITHDEBINFO_FLAGS "-Og -g1" CACHE STRING
  "Flags of the project's targets in RelWithDebInfo, after CMake's (empty: CMake's -O2 -g)")
separate_arguments(vc_relwithdebinfo_flags UNIX_COMMAND "${VC_RELWITHDEBINFO_FLAGS}")
target_compile_options(vc_build_flags INTERFACE
  "$<$<AND:$<CONFIG:RelWithDebInfo>,${vc_gcc_or_clang}>:${vc_relwithdebinfo_flags}>")

# GCC collects its own garbage from a heap of 128 MB on: a unit of this
# project peaks at about 350 MB, so it collects several times for little
# memory back. Collecting only past 256 MB, and growing the heap twice as
# fast, takes about a tenth off each unit's compile for some 10% more peak
# memory (bench/README.md); the code generated is the same.
target_compile_options(vc_build_flags INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-expand=200 --param=ggc-min-heapsize=262144>)
