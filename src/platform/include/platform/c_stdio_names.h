#pragma once
// The C standard streams under names that leave `stdout` and `stderr` free
// for members (a captured run's streams). On Windows the C runtime makes
// them macros that expand to a call, and no member can carry those names;
// there they become constants that convert to the stream. Include this
// before any declaration of such a member.

#include <cstdio>
#include <cwchar>

#ifdef _WIN32
namespace platform {

/// One of the C runtime's standard streams, as the FILE* it converts to.
struct CStdioStream {
  unsigned index;
  operator std::FILE*() const { return __acrt_iob_func(index); }
};

}  // namespace platform

#undef stdin
#undef stdout
#undef stderr
inline constexpr platform::CStdioStream stdin{0};
inline constexpr platform::CStdioStream stdout{1};
inline constexpr platform::CStdioStream stderr{2};
#endif
