#include "support/perch_fixtures.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/process_id.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/symlinks.h"
#include "support/testdata/unit_frame.h"
#include "testkit/kiv_home.h"

namespace {

namespace fs = std::filesystem;
using support::testing::UnitFrame;
using Text = std::optional<std::string>;

// Both pid members are expected to hold this number, so the fixtures must name the running test
// process as owner.
std::string own_pid() {
  return std::to_string(platform::current_process_id());
}

// The descriptor text spelled out as the host writes it.
std::string expected_descriptor(const std::string& id, const std::string& mode,
                                const std::string& session, const std::string& state) {
  // The arguments are spliced in unescaped, so callers must pass text that needs no JSON escaping.
  return R"({"kiv_id":")" + id + R"(","started":"2026-05-17 00:00:00 PDT","pid":)" + own_pid() +
         R"(,"parent_pid":)" + own_pid() + R"(,"mode":")" + mode + R"(","session_id":")" + session +
         R"(","state":")" + state + R"(","project_history":[]})";
}

// Directory iteration has no specified order, so the names are sorted before they are compared
// with a literal list.
std::vector<std::string> perch_names(const fs::path& home) {
  std::vector<std::string> names;
  for (const auto& dir : support::perch_dirs_in(home)) names.push_back(dir.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

UNIT_TEST(make_perch_lays_out_ready_and_the_exact_descriptor) {
  UnitFrame frame;
  support::make_perch(frame.path(), "test-kiv");
  const auto dir = frame.path() / "kivery" / "test-kiv";
  CHECK_EQ(testkit::perch_dir(frame.path(), "test-kiv").string(), dir.string(), "perch_dir");
  CHECK_MSG(fs::is_directory(dir), "the perch directory exists");
  CHECK_EQ(platform::read_file(dir / "ready"), Text(""), "ready is empty");
  CHECK_EQ(platform::read_file(dir / "info.json"),
           Text(expected_descriptor("test-kiv", "listen", "test-session", "listener")),
           "info.json bytes");
  CHECK_MSG(!fs::exists(dir / "spool.db"), "no spool database is created");
}

UNIT_TEST(perch_descriptor_has_eight_members_in_order_with_equal_pids) {
  const auto descriptor = testkit::perch_descriptor("test-kiv", testkit::kListenPerch, 4294967295u);
  const auto parsed = nlohmann::ordered_json::parse(descriptor);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  CHECK_EQ(fmt::format("{}", fmt::join(keys, ",")),
           "kiv_id,started,pid,parent_pid,mode,session_id,state,project_history", "member order");
  CHECK_EQ(parsed["pid"].get<std::uint64_t>(), std::uint64_t{4294967295u}, "pid");
  CHECK_EQ(parsed["parent_pid"].get<std::uint64_t>(), std::uint64_t{4294967295u}, "parent_pid");
  CHECK_MSG(parsed["project_history"].is_array() && parsed["project_history"].empty(),
            "project_history is an empty array");
}

UNIT_TEST(perch_descriptor_escapes_strings_as_json_requires) {
  const auto descriptor =
      testkit::perch_descriptor("q\"b\\s\b\t\n\f\r\x01\x1f caf\xC3\xA9", testkit::kListenPerch, 7);
  CHECK_MSG(descriptor.starts_with(R"({"kiv_id":"q\"b\\s\b\t\n\f\r\u0001\u001f caf)"
                                   "\xC3\xA9\","),
            "escapes and raw UTF-8: {}", descriptor);
}

UNIT_TEST(a_perch_id_that_is_not_utf8_is_refused_before_anything_is_written) {
  UnitFrame frame;
  // A descriptor holds UTF-8 only; replacing the byte would name another perch.
  struct Attempt {
    const char* name;
    void (*lay_out)(const fs::path& home);
  };
  const Attempt attempts[] = {
      {"perch_descriptor",
       [](const fs::path&) { testkit::perch_descriptor("kiv\xFF", testkit::kListenPerch, 7); }},
      {"make_perch", [](const fs::path& home) { support::make_perch(home, "kiv\xFF"); }},
      {"make_live_perch", [](const fs::path& home) { support::make_live_perch(home, "\xC3"); }},
      {"lay_out_home",
       [](const fs::path& home) {
         testkit::lay_out_home(home,
                               {.perches = {"ok"}, .live_perches = {"\xC3"}, .changelog = "x"});
       }},
  };
  for (const auto& attempt : attempts) {
    bool refused = false;
    try {
      attempt.lay_out(frame.path());
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    CHECK_MSG(refused, "{}: the id is refused", attempt.name);
    CHECK_MSG(!fs::exists(frame.path() / "kivery"), "{}: nothing is written", attempt.name);
  }
}

UNIT_TEST(make_live_perch_lays_out_the_live_perch_and_its_companion) {
  UnitFrame frame;
  support::make_live_perch(frame.path(), "test-live");
  // Comparing the whole list also catches a stray third directory.
  CHECK_EQ(perch_names(frame.path()), (std::vector<std::string>{"test-live", "test-live-psyche"}),
           "exactly two perches");
  const auto live = frame.path() / "kivery" / "test-live";
  const auto psyche = frame.path() / "kivery" / "test-live-psyche";
  CHECK_EQ(platform::read_file(live / "info.json"),
           Text(expected_descriptor("test-live", "live", "test-session-live", "live")),
           "live descriptor");
  CHECK_EQ(platform::read_file(psyche / "info.json"),
           Text(expected_descriptor("test-live-psyche", "psyche", "test-session-psyche", "psyche")),
           "companion descriptor");
  for (const auto& dir : {live, psyche}) {
    CHECK_EQ(platform::read_file(dir / "ready"), Text(""), "ready in {}", dir.string());
    CHECK_MSG(!fs::exists(dir / "spool.db"), "no spool database in {}", dir.string());
  }
}

UNIT_TEST(laying_out_a_perch_again_truncates_ready_and_rewrites_info) {
  UnitFrame frame;
  support::make_perch(frame.path(), "test-kiv");
  const auto dir = frame.path() / "kivery" / "test-kiv";
  platform::write_file(dir / "ready", "stale");
  // 500 braces outrun the descriptor, so a rewrite that failed to truncate would leave some behind
  // it.
  platform::write_file(dir / "info.json", std::string(500, '{'));
  support::make_perch(frame.path(), "test-kiv");
  CHECK_EQ(platform::read_file(dir / "ready"), Text(""), "ready is empty again");
  CHECK_EQ(platform::read_file(dir / "info.json"),
           Text(expected_descriptor("test-kiv", "listen", "test-session", "listener")),
           "info.json rewritten whole");
  CHECK_EQ(perch_names(frame.path()), std::vector<std::string>{"test-kiv"}, "still one perch");
}

UNIT_TEST(make_perch_in_a_home_that_is_a_file_throws) {
  UnitFrame frame;
  // A regular file cannot hold a kivery directory, so the layout has to fail.
  const auto not_a_home = frame.path() / "file";
  platform::write_file(not_a_home, "");
  try {
    support::make_perch(not_a_home, "test-kiv");
    CHECK_MSG(false, "laying out a perch under a file must fail");
  } catch (const std::system_error& error) {
    // Only std::system_error is caught, and its text must include the offending path.
    CHECK_MSG(std::string_view(error.what()).find(not_a_home.string()) != std::string_view::npos,
              "the error names the path: {}", error.what());
  }
}

UNIT_TEST(perch_dirs_in_lists_directories_and_links_to_them_only) {
  UnitFrame frame;
  // This must run before the first make_perch, which creates kivery; until then opening the
  // listing fails and gives an empty result.
  CHECK_MSG(support::perch_dirs_in(frame.path()).empty(), "no kivery, no perches");
  support::make_perch(frame.path(), "a");
  support::make_perch(frame.path(), "b");
  const auto kivery = frame.path() / "kivery";
  support::skip_without_symlinks(kivery);
  platform::write_file(kivery / "a_file", "");
  // The link is listed under its own name because paths are not resolved, so the directory a is
  // reported twice, as a and as link_to_a.
  fs::create_directory_symlink(kivery / "a", kivery / "link_to_a");
  // Nothing creates "nowhere", so following this link finds no directory and the entry is left
  // out.
  fs::create_symlink(kivery / "nowhere", kivery / "dangling");
  CHECK_EQ(perch_names(frame.path()), (std::vector<std::string>{"a", "b", "link_to_a"}),
           "directories, links followed");
}

}  // namespace
