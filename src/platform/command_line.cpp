/*
 * Owns the process's arguments as strings and builds a null-terminated pointer array into them.
 */
#include "platform/command_line.h"

namespace platform {

CommandLine::CommandLine(int argc, char** argv) : words_(process_arguments(argc, argv)) {
  pointers_.reserve(words_.size() + 1);
  for (auto& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

}  // namespace platform
