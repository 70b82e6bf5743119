/*
 * Checks how the sentinel, a small JSON record of one version in the home directory, is read,
 * rewritten and told apart from an earlier one. Each case makes its own scratch home, so the cases
 * share no state and need no order among them. Written records are compared as raw bytes through
 * platform::read_file, which keeps a fault in the loader from hiding one in the writer. Where a
 * call must throw, the catch block returns, so reaching runner::fail means that nothing was
 * thrown. The last case covers the write id, which is kept in a file of its own beside the
 * sentinel.
 */
#include "kiv/sentinel.h"

#include <string>
#include <system_error>
#include <vector>

#include "kiv_tests/fixtures.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

// A `version` of nullopt means that load_sentinel must return without throwing and give no
// version; the loop does not compare the state it reports.
struct ReadCase {
  std::string_view name;
  std::string content;
  std::optional<std::string> version;
};

UNIT_TEST(sentinel_reads_recorded_versions_and_rejects_bad_content) {
  // The shell substitution row needs the `json` delimiter because its text holds `)"`, which would
  // end a plain raw string early.
  const std::vector<ReadCase> cases = {
      {"compact", R"({"version":"1.10.9"})", "1.10.9"},
      {"pretty with a line feed", "{\n  \"version\": \"1.10.10-rc.1\"\n}\n", "1.10.10-rc.1"},
      {"extra members", R"({"seen":"x","version":"2.0.0"})", "2.0.0"},
      {"shell substitution", R"json({"version":"$(echo pwned)"})json", std::nullopt},
      {"not JSON", "not-json-at-all-just-garbage", std::nullopt},
      {"empty", "", std::nullopt},
      {"array", R"(["1.10.9"])", std::nullopt},
      {"number", R"({"version":1})", std::nullopt},
      {"no version", R"({"ver":"1.10.9"})", std::nullopt},
      {"invalid UTF-8", "{\"version\":\"1.10.9\xff\"}", std::nullopt},
  };
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto file = home.path() / kSentinelFileName;
  // Has to come before the loop, whose first write creates the file.
  CHECK_MSG(load_sentinel(file).state == SentinelState::missing,
            "missing file must read as missing");
  for (const auto& c : cases) {
    platform::write_file(file, c.content);
    const auto version = load_sentinel(file).version;
    CHECK_EQ(version ? std::optional(to_string(*version)) : std::nullopt, c.version, "{}", c.name);
  }
}

UNIT_TEST(sentinel_write_replaces_content_with_compact_record) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto file = home.path() / kSentinelFileName;
  // Longer than the 21-byte record that replaces it, so writing over it without truncating would
  // leave a tail and fail the byte comparison.
  platform::write_file(file, "{\"version\": \"$(echo pwned)\", \"padding\": \"..........\"}\n");
  write_sentinel(file, *parse_version("1.10.10"));
  CHECK_EQ(platform::read_file(file), std::optional<std::string>(R"({"version":"1.10.10"})"),
           "sentinel bytes");
  // The atomic write leaves nothing beside the sentinel.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.path())) {
    ++entries;
  }
  CHECK_EQ(entries, std::size_t{1}, "files in the home");
}

UNIT_TEST(sentinel_write_failure_names_the_call) {
  const auto home = testkit::scratch_dir("kiv-test-");
  // "missing-dir" is never created, so the write fails at its first open.
  const auto file = home.path() / "missing-dir" / kSentinelFileName;
  try {
    write_sentinel(file, *parse_version("1.10.10"));
  } catch (const std::system_error& error) {
    CHECK_MSG(std::string_view(error.what()).starts_with("open "), "got: {}", error.what());
    return;
  }
  runner::fail("writing into a missing directory must throw");
}

UNIT_TEST(sentinel_past_its_limit_is_invalid_and_never_read) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto file = home.path() / kSentinelFileName;
  // A valid record padded past the limit: were it read, it would parse.
  platform::write_file(file, R"({"version":"1.10.9"})");
  // Grows the file with zero bytes to one byte past the limit, the smallest size that must be
  // refused.
  std::filesystem::resize_file(file, kSentinelLimit + 1);
  const auto reading = load_sentinel(file);
  CHECK_MSG(reading.state == SentinelState::invalid, "state");
  CHECK_EQ(reading.problem, file.string() + " is larger than its limit of 64 KiB", "problem");
  platform::write_file(file, std::string(kSentinelLimit, ' ') + R"({"version":"1.10.9"})");
  // Leading spaces are legal JSON, so here the size alone makes the record invalid.
  CHECK_MSG(load_sentinel(file).state == SentinelState::invalid, "one byte over is over");
}

UNIT_TEST(sentinel_there_but_unreadable_is_an_error_not_a_first_install) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto file = home.path() / kSentinelFileName;
  // A directory cannot be read as a file even by root, which a file without read permission would
  // not guarantee.
  std::filesystem::create_directory(file);
  try {
    load_sentinel(file);
  } catch (const platform::NotRegularFile& error) {
    CHECK_EQ(std::string(error.what()), file.string() + " is a directory, not a regular file",
             "message");
    return;
  }
  runner::fail("a directory in the sentinel's place must not read as missing");
}

UNIT_TEST(sentinel_stamp_tells_a_rewritten_sentinel_from_the_same_one) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto file = home.path() / kSentinelFileName;
  write_sentinel(file, *parse_version("1.10.9"));
  const auto first = load_sentinel(file);
  CHECK_MSG(first.state == SentinelState::recorded, "recorded");
  CHECK_MSG(load_sentinel(file).stamp == first.stamp, "read again: same stamp");
  // The same version again: the bytes do not change, so only the rewrite itself can give a new
  // stamp.
  write_sentinel(file, *parse_version("1.10.9"));
  CHECK_MSG(!(load_sentinel(file).stamp == first.stamp), "rewritten: new stamp");
}

UNIT_TEST(sentinel_write_keeps_the_mode_of_the_file_it_replaces) {
  testing::require_posix_permissions();
  namespace fs = std::filesystem;
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto file = home.path() / kSentinelFileName;
  // The modes are 0600, 0440 and 0777. With 0440 an unprivileged owner cannot open the old file
  // for writing, yet the rewrite must succeed; 0777 is wider than a usual umask such as 022 lets a
  // newly created file be.
  const struct {
    fs::perms before;
  } rows[] = {{fs::perms::owner_read | fs::perms::owner_write},
              {fs::perms::owner_read | fs::perms::group_read},
              {fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all}};
  for (const auto& row : rows) {
    // A fresh file each time: the last row's mode may not let its owner write.
    fs::remove(file);
    platform::write_file(file, R"({"version":"1.10.9"})");
    fs::permissions(file, row.before);
    write_sentinel(file, *parse_version("1.10.10"));
    CHECK_EQ(static_cast<int>(fs::status(file).permissions()), static_cast<int>(row.before),
             "mode after a rewrite");
    CHECK_EQ(platform::read_file(file), std::optional<std::string>(R"({"version":"1.10.10"})"),
             "content");
  }
  // A new sentinel gets the default a new file gets here.
  fs::remove(file);
  // An ordinary file made by the same process shows what the current umask gives, so no fixed mode
  // is assumed.
  platform::write_file(home.path() / "plain", "");
  write_sentinel(file, *parse_version("1.10.10"));
  CHECK_EQ(static_cast<int>(fs::status(file).permissions()),
           static_cast<int>(fs::status(home.path() / "plain").permissions()), "a new sentinel");
}

UNIT_TEST(sentinel_write_id_is_new_with_every_renewal_and_never_written_through_a_link) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto file = home.path() / kSentinelFileName;
  CHECK_EQ(read_sentinel_write_id(file), std::string(), "none yet");
  renew_sentinel_write_id(file);
  const auto first = read_sentinel_write_id(file);
  // 128 bits at 4 bits a character make 32 characters.
  CHECK_EQ(first.size(), std::size_t{32}, "a 128-bit id: {}", first);
  renew_sentinel_write_id(file);
  CHECK_MSG(read_sentinel_write_id(file) != first, "renewed: {}", first);
  // A longer id left by someone else is replaced whole.
  const auto id_file = home.path() / kSentinelWriteIdFileName;
  platform::write_file(id_file, std::string(100, 'x'));
  renew_sentinel_write_id(file);
  CHECK_EQ(read_sentinel_write_id(file).size(), std::size_t{32}, "no tail of the old id");
  const auto target = outside.path() / "target";
  // A hard link looks like any regular file, so a check for symbolic links alone would miss it.
  // Making one needs both scratch directories on the same file system.
  for (const bool hard : {true, false}) {
    platform::write_file(target, "outside bytes");
    std::filesystem::remove(id_file);
    if (hard)
      std::filesystem::create_hard_link(target, id_file);
    else
      testing::make_symlink(target, id_file);
    // Holds no path, so a renewal that does not throw fails the check below.
    std::string error = "(no error)";
    try {
      renew_sentinel_write_id(file);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    CHECK_MSG(error.find(id_file.string()) != std::string::npos, "hard {}: got {}", hard, error);
    CHECK_EQ(platform::read_file(target), std::optional<std::string>("outside bytes"),
             "hard {}: the link's target", hard);
  }
}

}  // namespace
}  // namespace kiv
