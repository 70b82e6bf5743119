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

}  // namespace kiv
