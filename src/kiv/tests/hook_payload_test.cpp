#include "kiv/hook_payload.h"

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "kiv_tests/test_system.h"
#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

// Long enough never to end a read that has its input already.
constexpr std::chrono::seconds kAmpleBudget{20};

struct PayloadCase {
  std::string_view text;
  bool readable;
  std::optional<std::string> session_id;
  bool stop_hook_active;
};

UNIT_TEST(hook_payload_reads_members_of_every_valid_payload) {
  const std::vector<PayloadCase> cases = {
      {R"({"session_id":"test-session"})", true, "test-session", false},
      {R"({"session_id":"s","stop_hook_active":true})", true, "s", true},
      {R"({"stop_hook_active":false,"extra":[1,2]})", true, std::nullopt, false},
      {R"({"stop_hook_active":"true"})", true, std::nullopt, false},
      {R"({"session_id":5})", true, std::nullopt, false},
      {"{}", true, std::nullopt, false},
      {R"(["session_id","s"])", true, std::nullopt, false},
      // What strict parsers refuse in valid JSON: lone surrogates, numbers
      // past a double's range, ill-formed UTF-8 inside a string.
      {R"({"session_id":"s","stop_hook_active":true,"last":"\ud800"})", true, "s", true},
      {R"({"x":"\udc00 and \ud83d","session_id":"s"})", true, "s", false},
      {R"({"session_id":"s","stop_hook_active":true,"n":1e400,"m":-1e400})", true, "s", true},
      {"{\"session_id\":\"s\",\"note\":\"\xff\xfe cut \xe2\x82\"}", true, "s", false},
      {R"({"session_id":"\ud83d\ude00","big":123456789012345678901234567890})", true,
       "\xF0\x9F\x98\x80", false},
      {R"({"session_id":"\\ud800"})", true, R"(\ud800)", false},
      // Not JSON at all.
      {"", false, std::nullopt, false},
      {"not json", false, std::nullopt, false},
      {R"({"session_id":"s")", false, std::nullopt, false},
      {"{\"session_id\":\"s\"}\xff", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto reading = parse_hook_payload(c.text);
    CHECK_EQ(reading.payload.has_value(), c.readable, "'{}' read: {}", c.text, reading.problem);
    CHECK_EQ(reading.problem.empty(), c.readable, "'{}': problem {}", c.text, reading.problem);
    const auto payload = reading.payload.value_or(HookPayload{});
    CHECK_EQ(payload.session_id, c.session_id, "session of '{}'", c.text);
    CHECK_EQ(payload.stop_hook_active, c.stop_hook_active, "stop_hook_active of '{}'", c.text);
  }
  CHECK_EQ(parse_hook_payload("").problem, std::string("the payload is not JSON (empty)"), "empty");
  CHECK_EQ(parse_hook_payload("{\"a\":").problem,
           std::string("the payload is not JSON (unreadable at byte 6)"), "cut short");
}

UNIT_TEST(hook_payload_reads_a_descriptor_to_its_end) {
  auto pipe = testing::make_pipe();
  // Larger than one read buffer, smaller than the pipe, so no writer thread is needed.
  const std::string payload(40000, 'x');
  platform::write_all(pipe.write_end.get(), payload, "pipe");
  pipe.write_end.reset();
  CHECK_EQ(read_payload(pipe.read_end.get(), "pipe", Deadline::after(kAmpleBudget)), payload,
           "bytes read");
}

UNIT_TEST(hook_payload_read_failure_names_the_call) {
  try {
    read_payload(-1, "stdin", Deadline::after(kAmpleBudget));
  } catch (const std::system_error& error) {
    CHECK_MSG(std::string_view(error.what()).starts_with("read stdin"), "got: {}", error.what());
    return;
  }
  runner::fail("reading an invalid descriptor must throw");
}

UNIT_TEST(hook_payload_read_stops_just_past_its_limit) {
  // An endless stdin (/dev/zero) must end in a clear refusal, not in memory
  // growing until the allocation fails.
  const platform::UniqueFd zero = testing::open_endless_input();
  try {
    read_payload(zero.get(), "stdin", Deadline::after(kAmpleBudget));
  } catch (const platform::InputTooLarge& error) {
    CHECK_EQ(std::string(error.what()), std::string("stdin is larger than its limit of 1 MiB"),
             "message");
    return;
  }
  runner::fail("an endless input must be refused");
}

UNIT_TEST(hook_payload_read_of_an_input_left_open_ends_at_the_deadline) {
  auto pipe = testing::make_pipe();
  const std::string_view payload = R"({"session_id":"s"})";
  platform::write_all(pipe.write_end.get(), payload, "pipe");
  // The write end stays open: the payload never ends.
  const auto budget = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  try {
    read_payload(pipe.read_end.get(), "stdin", Deadline::after(budget));
  } catch (const PayloadTimeout& error) {
    CHECK_EQ(std::string(error.what()),
             std::string("stdin was not closed within the hook's 300 ms budget"), "message");
    // A lower bound only: an early end would be the fault.
    CHECK_MSG(std::chrono::steady_clock::now() - start >= budget, "ended before its deadline");
    return;
  }
  runner::fail("an input left open must end at the deadline");
}

}  // namespace
}  // namespace kiv
