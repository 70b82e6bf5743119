# What only the Windows backend has: wide text and its signal names.
set(VC_SYSTEM_SOURCES windows/signal_names.cpp windows/wide_text.cpp)
set(VC_SYSTEM_TESTS "")
# The child tool's entry point takes its arguments as wide text (wmain).
set(VC_CHILD_TOOL_LINK_OPTIONS -municode)
