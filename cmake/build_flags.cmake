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
  $<$<CONFIG:RelWithDebInfo>:${vc_relwithdebinfo_flags}>)
