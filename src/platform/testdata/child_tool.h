#pragma once
// The child tool's modes, shared and per system: each mode is a function of
// the tool's arguments (UTF-8; [0] the program, [1] the mode) that returns
// the exit code.

#include <string>
#include <string_view>
#include <vector>

namespace child_tool {

using Arguments = std::vector<std::string>;

/// One mode: its name on the command line and what it does.
struct Mode {
  std::string_view name;
  int (*run)(const Arguments& arguments);
};

/// Runs the mode `arguments[1]` names, from the shared modes and then
/// `system_modes`; exit code 2 with a message for an unknown one.
int run_mode(const Arguments& arguments, const std::vector<Mode>& system_modes);

/// The number in argument `index`, or 0 where there is none.
long number_argument(const Arguments& arguments, std::size_t index);

/// Writes all of `bytes` to descriptor `fd`; false when it cannot take them.
bool write_out(int fd, std::string_view bytes);

/// Standard input to its end; exits 3 with a message when it cannot be read.
std::string read_input();

/// Sleeps `milliseconds`; defined by each system.
void sleep_ms(long milliseconds);

}  // namespace child_tool
