#pragma once
// The program's own arguments as UTF-8 text on every platform. On Windows a
// narrow argv has passed through the ANSI code page, which cannot hold most
// names (Greek, CJK, emoji); the arguments are read again as UTF-16.

#include <string>
#include <vector>

namespace platform {

/// The arguments a program was started with, argv[0] first, as UTF-8, in
/// the argc/argv form that parsers take. Not copyable: argv() points into it.
class CommandLine {
 public:
  /// The arguments of this process: on Windows from its wide command line,
  /// else `argc`/`argv` as given. Throws std::system_error naming the call
  /// when they cannot be read or converted.
  CommandLine(int argc, char** argv);

  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  /// The number of arguments, argv[0] included. Never fails.
  int argc() const { return static_cast<int>(words_.size()); }

  /// The arguments, followed by a null pointer. Never fails.
  char** argv() { return pointers_.data(); }

  /// The arguments as text. Never fails.
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

/// The arguments of this process as UTF-8 (see CommandLine). Throws like
/// CommandLine's constructor.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace platform
