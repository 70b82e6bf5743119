#include "kiv/hook_payload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/system_error.h"

namespace kiv {

HookPayload parse_hook_payload(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object())
    return {};
  HookPayload payload;
  if (const auto session = json.find("session_id"); session != json.end() && session->is_string()) {
    payload.session_id = session->get<std::string>();
  }
  if (const auto active = json.find("stop_hook_active"); active != json.end()) {
    payload.stop_hook_active = active->is_boolean() && active->get<bool>();
  }
  return payload;
}

std::string read_to_end(int fd, std::string_view what, std::size_t limit) {
  std::string content;
  char buffer[16384];
  for (;;) {
    // One byte past the limit is enough to know it was passed.
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = ::read(fd, buffer, wanted);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw platform::system_error("read " + std::string(what));
    }
    if (n == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit) {
      throw platform::InputTooLarge(std::string(what) + " is larger than its limit of " +
                                    platform::describe_size(limit));
    }
  }
}

}  // namespace kiv
