#include "verdicts/scratch_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "platform/system_error.h"

namespace verdicts {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "verdicts-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw platform::system_error("mkdtemp " + pattern);
  // Canonical, so that paths the suite derives from it compare equal to ours.
  path_ = std::filesystem::canonical(pattern);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace verdicts
