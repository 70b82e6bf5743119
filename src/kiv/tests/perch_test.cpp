/*
 * Builds directory trees in scratch homes, asks find_session_perch for the perch of a session, and
 * compares the perch and the problem texts it returns. add_perch lays out usable perches under a
 * home's kivery, while unusable entries are made by hand or with the FIFO and link helpers. Entry
 * names carry a letter prefix where order matters, so that the bad entries come before the good
 * one. A second scratch directory holds link targets, which shows whether a search went through a
 * link.
 */
#include "kiv/perch.h"

#include <functional>
#include <string>
#include <vector>

#include "kiv_tests/fixtures.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

// A perch_id of nullopt means the lookup must find nothing; mode is then not compared, so those
// rows leave it empty.
struct LookupCase {
  std::string_view session_id;
  std::optional<std::string> perch_id;
  std::string_view mode;
};

UNIT_TEST(perch_resolves_the_session_descriptor_and_skips_others) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto kivery = home.path() / kKiveryDirName;
  // Unusable descriptors sort first so a scan that trusts them would stop there.
  std::filesystem::create_directories(kivery / "a-not-json");
  // The closing brace is missing, yet the text names s1, which is looked up below. A match on the
  // raw text would return a-not-json instead of e-listener.
  platform::write_file(kivery / "a-not-json" / "info.json", "{\"session_id\":\"s1\"");
  std::filesystem::create_directories(kivery / "b-number-session");
  // This parses as JSON, but the id is a number where a string is expected.
  platform::write_file(kivery / "b-number-session" / "info.json", "{\"session_id\":1}");
  std::filesystem::create_directories(kivery / "c-no-descriptor");
  // A file directly in kivery, where perches are directories. Its content would match s1 if it
  // were taken for a descriptor.
  platform::write_file(kivery / "d-plain-file", "{\"session_id\":\"s1\"}");
  testing::add_perch(home.path(), "e-listener", "s1", "listen");
  testing::add_perch(home.path(), "f-live", "s2", "live");
  // A second usable perch for s1. The lookup must settle on e-listener, which sorts before it.
  testing::add_perch(home.path(), "g-duplicate", "s1", "listen");

  const std::vector<LookupCase> cases = {
      {"s1", "e-listener", "listen"},
      {"s2", "f-live", "live"},
      {"s3", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto perch = find_session_perch(kivery, c.session_id).perch;
    // Both sides are optionals, so one check covers hits and misses: for s3 both are nullopt, for
    // s2 both hold "f-live".
    CHECK_EQ(perch ? std::optional(perch->id) : std::nullopt, c.perch_id, "session '{}'",
             c.session_id);
    if (perch) {
      CHECK_EQ(perch->mode, std::string(c.mode), "mode for '{}'", c.session_id);
      CHECK_MSG(perch->directory == kivery / *c.perch_id, "directory {}",
                perch->directory.string());
    }
  }
}

UNIT_TEST(perch_lookup_without_kivery_finds_nothing) {
  const auto home = testkit::scratch_dir("kiv-test-");
  // Nothing was laid out in the home, so kivery is absent; that is an empty result, not an
  // exception.
  CHECK(!find_session_perch(home.path() / kKiveryDirName, "s1").perch);
  CHECK_MSG(!platform::path_exists(home.path() / kKiveryDirName), "lookup must not create kivery");
}

UNIT_TEST(perch_search_skips_odd_descriptors_and_links_and_says_why) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto kivery = home.path() / kKiveryDirName;
  // Odd perches sort before the session's, so a scan stuck on one never gets there.
  std::filesystem::create_directories(kivery / "a-fifo");
  // Opening a FIFO for reading normally blocks until a writer opens it, so a search that opened
  // the descriptor without looking at its type first would hang here.
  testing::make_fifo(kivery / "a-fifo" / "info.json");
  std::filesystem::create_directories(kivery / "b-oversized");
  platform::write_file(kivery / "b-oversized" / "info.json", R"({"session_id":"s1"})");
  // Growing the file keeps the matching JSON at its start, so only the size, one byte past the
  // limit, can rule it out.
  std::filesystem::resize_file(kivery / "b-oversized" / "info.json", kPerchDescriptorLimit + 1);
  testing::add_perch(outside.path(), "elsewhere", "s1", "listen");
  // The link leads to a complete perch for s1 and sorts before d-session; a search that followed
  // it would return c-link.
  testing::make_directory_symlink(outside.path() / "kivery" / "elsewhere", kivery / "c-link");
  testing::add_perch(home.path(), "d-session", "s1", "listen");

  const auto search = find_session_perch(kivery, "s1");
  CHECK_EQ(search.perch ? std::optional(search.perch->id) : std::nullopt,
           std::optional<std::string>("d-session"), "the real perch, not the link");
  // Three entries are odd but two are reported: c-link goes unmentioned because a real perch
  // matched. The next test covers the case where the link is named.
  CHECK_EQ(search.problems.size(), std::size_t{2}, "problems");
  CHECK_EQ(search.problems[0],
           "perch a-fifo skipped: " + (kivery / "a-fifo" / "info.json").string() +
               " is a FIFO, not a regular file",
           "FIFO");
  CHECK_EQ(search.problems[1],
           "perch b-oversized skipped: " + (kivery / "b-oversized" / "info.json").string() +
               " is larger than its limit of 1 MiB",
           "oversized");
}

// The problems one per line, for comparing them whole.
std::string lines(const std::vector<std::string>& problems) {
  // Each problem ends in a line feed, so no problems give an empty text, and an extra or missing
  // one changes the whole.
  std::string text;
  for (const auto& problem : problems) text += problem + "\n";
  return text;
}

UNIT_TEST(perch_search_names_links_when_no_real_perch_matches) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto kivery = home.path() / kKiveryDirName;
  testing::add_perch(outside.path(), "elsewhere", "s1", "listen");
  // A usable perch of another session is merely no match, so it must not appear among the
  // problems.
  testing::add_perch(home.path(), "other", "s2", "listen");
  testing::make_directory_symlink(outside.path() / "kivery" / "elsewhere", kivery / "linked");
  const auto search = find_session_perch(kivery, "s1");
  CHECK_MSG(!search.perch, "a perch reached through a link must not be used");
  CHECK_EQ(lines(search.problems),
           "perch linked skipped: " + (kivery / "linked").string() +
               " is a symbolic link, not followed\n",
           "problems");
}

// problem_end and found are separate because a missing kivery is neither: no perch is found and no
// problem is reported.
struct KiveryCase {
  std::string_view name;
  // Lays out kivery in `home` (a link's target in `outside`).
  std::function<void(const std::filesystem::path& home, const std::filesystem::path& outside)> make;
  std::string_view problem_end;  // after kivery's path; empty: no problem
  bool found;
};

UNIT_TEST(perch_search_refuses_a_kivery_that_is_a_link_and_names_it) {
  const std::vector<KiveryCase> cases = {
      {"a real kivery",
       [](const auto& home, const auto&) { testing::add_perch(home, "p", "s1", "listen"); }, "",
       true},
      {"a link",
       [](const auto& home, const auto& outside) {
         // add_perch creates the outside kivery that the link then points to. Its perch matches
         // s1, so following the link would turn found to true.
         testing::add_perch(outside, "p", "s1", "listen");
         testing::make_directory_symlink(outside / kKiveryDirName, home / kKiveryDirName);
       },
       " is a symbolic link, not followed; no perch is used", false},
      {"a file",
       [](const auto& home, const auto&) { platform::write_file(home / kKiveryDirName, ""); },
       " is not a directory; no perch is used", false},
      {"missing", [](const auto&, const auto&) {}, "", false},
  };
  for (const auto& c : cases) {
    const auto home = testkit::scratch_dir("kiv-test-");
    const auto outside = testkit::scratch_dir("kiv-test-");
    c.make(home.path(), outside.path());
    const auto kivery = home.path() / kKiveryDirName;
    const auto search = find_session_perch(kivery, "s1");
    CHECK_EQ(search.perch.has_value(), c.found, "{}: found", c.name);
    // An empty problem_end leaves out the path as well, so the expected text is empty. The file
    // case gives kivery's path, then " is not a directory; no perch is used" and a line feed.
    const auto expected =
        c.problem_end.empty() ? std::string() : kivery.string() + std::string(c.problem_end) + "\n";
    CHECK_EQ(lines(search.problems), expected, "{}: problems", c.name);
  }
}

}  // namespace
}  // namespace kiv
