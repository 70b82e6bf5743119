/*
 * Checks how kiv reads its hook input, in two halves: parsing the payload text and draining a
 * descriptor. Parsing is driven by a table in which bad input yields default values, never an
 * error. Reading is tried on a pipe, an invalid descriptor and an endless device, where the last
 * two must throw.
 */
#include "kiv/hook_payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

struct PayloadCase {
  std::string_view text;
  std::optional<std::string> session_id;
  bool stop_hook_active;
};

UNIT_TEST(hook_payload_reads_members_and_tolerates_bad_input) {
  // A member of the wrong type reads as absent: the text "true" leaves the flag false and the
  // number 5 gives no session. The last row lacks its closing brace, so even its complete
  // session_id is dropped.
  const std::vector<PayloadCase> cases = {
      {R"({"session_id":"test-session"})", "test-session", false},
      {R"({"session_id":"s","stop_hook_active":true})", "s", true},
      {R"({"stop_hook_active":false,"extra":[1,2]})", std::nullopt, false},
      {R"({"stop_hook_active":"true"})", std::nullopt, false},
      {R"({"session_id":5})", std::nullopt, false},
      {"{}", std::nullopt, false},
      {"", std::nullopt, false},
      {"not json", std::nullopt, false},
      {R"(["session_id","s"])", std::nullopt, false},
      {R"({"session_id":"s")", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto payload = parse_hook_payload(c.text);
    CHECK_EQ(payload.session_id, c.session_id, "session of '{}'", c.text);
    CHECK_EQ(payload.stop_hook_active, c.stop_hook_active, "stop_hook_active of '{}'", c.text);
  }
}

UNIT_TEST(hook_payload_reads_a_descriptor_to_its_end) {
  int ends[2];
  CHECK_MSG(::pipe2(ends, O_CLOEXEC) == 0, "pipe2 failed");
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  // Larger than one read buffer, smaller than the pipe, so no writer thread is needed.
  const std::string payload(40000, 'x');
  CHECK(::write(write_end.get(), payload.data(), payload.size()) ==
        static_cast<ssize_t>(payload.size()));
  // The reader sees end of file only once no write end is open; without this reset read_to_end
  // would wait forever.
  write_end.reset();
  CHECK_EQ(platform::read_to_end(read_end.get(), "pipe", kPayloadLimit), payload, "bytes read");
}

UNIT_TEST(hook_payload_read_failure_names_the_call) {
  try {
    platform::read_to_end(-1, "stdin", kPayloadLimit);
  } catch (const std::system_error& error) {
    CHECK_MSG(std::string_view(error.what()).starts_with("read stdin"), "got: {}", error.what());
    return;
  }
  // Reached only when nothing was thrown, since the handler returns.
  testrunner::fail("reading an invalid descriptor must throw");
}

UNIT_TEST(hook_payload_read_stops_just_past_its_limit) {
  // An endless stdin (/dev/zero) must end in a clear refusal, not in memory
  // growing until the allocation fails.
  platform::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  CHECK_MSG(static_cast<bool>(zero), "open /dev/zero failed");
  try {
    platform::read_to_end(zero.get(), "stdin", kPayloadLimit);
  } catch (const platform::InputTooLarge& error) {
    // The text spells out the limit, so a change to kPayloadLimit has to be matched here.
    CHECK_EQ(std::string(error.what()), std::string("stdin is larger than its limit of 1 MiB"),
             "message");
    return;
  }
  testrunner::fail("an endless input must be refused");
}

}  // namespace
}  // namespace kiv
