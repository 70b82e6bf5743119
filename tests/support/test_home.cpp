#include "support/test_home.h"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "platform/system_error.h"

namespace suite {

TestHome::TestHome() {
  // mkdtemp picks a unique name and creates the directory with mode 0700.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "version_changelog-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw platform::system_error("mkdtemp " + pattern);
  path_ = std::filesystem::absolute(pattern);
}

TestHome::~TestHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace suite
