// The version-change reminder of kiv, judged from outside: each case lays
// out a test home, runs the built kiv as a child process and checks what it
// left behind (exit status, output, sentinel, spool rows, marker files).

#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/utf8.h"
#include "runner/case_context.h"
#include "runner/check.h"
#include "runner/runner.h"
#include "support/block_reference.h"
#include "support/captured_output.h"
#include "support/case_registry.h"
#include "support/env_guard.h"
#include "support/kiv_command.h"
#include "support/perch_fixtures.h"
#include "support/sentinel_fixtures.h"
#include "support/spool_probe.h"
#include "support/test_home.h"
#include "support/text.h"
#include "testkit/environment_lock.h"
#include "testkit/kiv_home.h"
#include "testkit/shared_texts.h"
#include "testkit/text.h"

namespace {

using namespace support;
using runner::quoted;
using runner::require;
using testkit::contains;

// Cases are numbered from here on in declaration order (support/case_registry.h);
// the registry at the end of the file collects and sorts them.
constexpr int kFirstCase = __COUNTER__;
constexpr std::string_view kSourceFile = "tests/version_changelog.cpp";
constexpr unsigned kNameColumn = 6;  // the name begins right after "CASE("

// Several cases spell 1.10.10 out in their checks, as in "<new>1.10.10</new>", and the step counts
// follow from it too. A change here has to be carried into those literals.
constexpr std::string_view kInstalledVersion = "1.10.10";
// One patch step below the installed version, so a sentinel holding it makes the smallest
// mismatch. As plain text "1.10.10" sorts before "1.10.9" ('1' comes before '9'), so the pair also
// tells a numeric reading of versions from a byte-wise one.
constexpr std::string_view kPreviousVersion = "1.10.9";
constexpr std::string_view kPerchId = "test-kiv";
constexpr std::string_view kHookPayload = R"({"session_id":"test-session"})";
constexpr std::string_view kHookContext = "kiv hook-idle subprocess";
constexpr std::string_view kRemindContext = "kiv version-remind subprocess";
// Pins the payload's length so that an edit to the raw string cannot slip by: 1 for the opening
// brace, 12 for the quoted key, 1 for the colon, 14 for the quoted value and 1 for the closing
// brace make 29.
static_assert(kHookPayload.size() == 29);

// Lock, test home and environment guard, in that order; members are
// destroyed in reverse, so the environment is restored and the home removed
// before the lock is released, also when a check fails.
struct Frame {
  // Has to stay the first member. Members are initialized in declaration order, so the home is
  // made and the environment changed only once the lock is held.
  testkit::PoisonableLock::Holder lock = env_lock.acquire();
  TestHome home;
  // Built from home.path(), so it must be declared after home. The order of members decides this,
  // not the order in an initializer list.
  EnvGuard guard;

  // An empty version is passed on to the guard as it is. The two cases that give version-remind a
  // missing or bad argument use it, since they depend on no installed version.
  explicit Frame(std::optional<std::string> version)
      : guard(home.path(), home.path(), std::move(version)) {}
  // Returns a reference into the frame's own home, so it must not be kept beyond the frame.
  const std::filesystem::path& path() const { return home.path(); }
};

// The frame of every case that passes the installed version.
struct InstalledFrame : Frame {
  InstalledFrame() : Frame(std::string(kInstalledVersion)) {}
};

// `kiv hook-idle` for `home` with `payload` on stdin, run to its end.
CapturedOutput run_hook(const std::filesystem::path& home, std::string_view payload) {
  // The command is a temporary that lives until the whole expression ends, so it is still there
  // while run_captured works with it. The installed version goes in here as well as into the
  // frame's guard, and the two must agree for the cases that compare it with the sentinel.
  return run_captured(hook_idle_command(home, kInstalledVersion).set_stdin(payload), kHookContext);
}

// `kiv version-remind [VERSION]` for `home`, as the version-remind cases run it.
CapturedOutput run_version_remind(const std::filesystem::path& home,
                                  std::optional<std::string_view> version) {
  // Starts from the plain command, not from hook_idle_command, so the settings that tie the child
  // to the test home have to be added by hand below.
  KivCommand command = kiv_command();
  command.add_arg("version-remind");
  // Without a version the positional argument is left off altogether. An empty string would still
  // count as an argument and would not reach the parser's missing-argument error.
  if (version)
    command.add_arg(*version);
  // All three directory variables name the same test home, which is also where the cases look for
  // the sentinel afterwards. HOME is the usual name on Unix and USERPROFILE on Windows, so a child
  // of either kind stays out of the user's real home.
  command.set_env("QRX_HOME", home)
      .set_env("HOME", home)
      .set_env("USERPROFILE", home)
      .set_env("QRX_TRAMPOLINE_GUARD", "1");
  return run_captured(command, kRemindContext);
}

// ---------------------------------------------------------------------------
// Emission, suppression and version-remind checks, in declaration order.

CASE(first_install_silent_writes_sentinel) {
  // Declared before everything else in the case, so it is destroyed last and the home is still
  // there for every check. No sentinel is written in this case, and that absence is what makes the
  // run a first install.
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  // Both streams are decoded before the first check, so a failing exit status can already show
  // what kiv printed.
  const DecodedText stdout_str = stdout_text(output);
  const DecodedText stderr_str = stderr_text(output);
  CHECK_MSG(output.status.success(), "exit non-zero: {} stderr={} stdout={}", output.status,
            stderr_str, stdout_str);
  CHECK_MSG(is_blank(stdout_str),
            "first-install must produce empty stdout (hotfix-260517-6om); got stdout: {} "
            "stderr: {}",
            stdout_str, stderr_str);
  CHECK_EQ(spool_version_change_count(frame.path(), kPerchId), 0,
           "first-install must not enqueue version-change rows");
  // Kept as an optional instead of going through require, so that the failure message can carry
  // both output streams.
  const std::optional<std::string> sentinel = read_sentinel(frame.path());
  CHECK_MSG(sentinel.has_value(), "sentinel must be created; perch dir exists? stderr={} stdout={}",
            stderr_str, stdout_str);
  CHECK_MSG(contains(*sentinel, "1.10.10"), "sentinel must contain current version; got: {}",
            *sentinel);
}

// The basic mismatch: a perch, a changelog and a sentinel one version behind. Several later cases
// lay out the same state and change one thing, so they rely on this one to show that the state
// does lead to a message.
CASE(single_step_mismatch_emits_block) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  CHECK_MSG(output.status.success(), "exit non-zero: {}", output.status);
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str),
            "Stop hook must produce no stdout (transport changed to spool, hotfix-260517-6om); "
            "got: {}",
            stdout_str);
  // Turns the optional body into a plain string and fails the case with this message when the
  // spool holds none, so the checks below need no empty case.
  const std::string body = require(spool_latest_version_change(frame.path(), kPerchId),
                                   "version-change message must be in spool");
  // Each tag is looked for on its own, so neither their order nor the text between them is fixed
  // here. A failure prints the whole body, which shows which tag is absent.
  for (const std::string_view tag : {"<qrx-version-changelog>", "<old>1.10.9</old>",
                                     "<new>1.10.10</new>", "<step_count>1</step_count>"}) {
    CHECK_MSG(contains(body, tag), "got: {}", body);
  }
  // Queuing the message is only half of the transition. The sentinel must move on as well, or the
  // next hook would meet the same mismatch again.
  const std::string sentinel = require(read_sentinel(frame.path()), "sentinel must still exist");
  CHECK_MSG(contains(sentinel, "1.10.10"), "sentinel must be rewritten to NEW version; got: {}",
            sentinel);
}

CASE(multi_step_mismatch_emits_block_with_step_count) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());
  // From 1.10.5 to 1.10.10 the steps are 1.10.6, 1.10.7, 1.10.8, 1.10.9 and 1.10.10. The version
  // left behind is not counted and the one arrived at is, which gives 5.
  write_sentinel(frame.path(), "1.10.5");

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  CHECK_MSG(output.status.success(), "exit non-zero: {}", output.status);
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str), "Stop hook must produce no stdout (hotfix-260517-6om); got: {}",
            stdout_str);
  const std::string body = require(spool_latest_version_change(frame.path(), kPerchId),
                                   "version-change message must be in spool");
  // The search text includes both tags, so a count such as 15 or 50 cannot pass for 5.
  CHECK_MSG(contains(body, "<step_count>5</step_count>"), "expected step_count=5; got: {}", body);
}

CASE(sentinel_equal_no_emit) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());
  write_sentinel(frame.path(), kInstalledVersion);
  // Read before the run, because the comparison at the end covers the whole file. A rewrite that
  // kept the version but changed any other byte would fail too.
  const std::string before = require(read_sentinel(frame.path()));

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  CHECK(output.status.success());
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str), "match must produce no stdout (hotfix-260517-6om); got: {}",
            stdout_str);
  // Silence on stdout would not be enough here, since a message travels by the spool. The row
  // count is what shows that nothing was emitted.
  CHECK_EQ(spool_version_change_count(frame.path(), kPerchId), 0,
           "match must not enqueue a version-change row");
  const std::string after = require(read_sentinel(frame.path()));
  CHECK_EQ(before, after, "sentinel must be unchanged");
}

// Same state as the single-step mismatch, which does emit, so the variable is the one thing that
// can account for the silence.
CASE(kiv_echo_commune_guard_skips_emission) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);
  const std::string before = require(read_sentinel(frame.path()));

  // Set after hook_idle_command removed it: the later change wins, and only
  // the child sees the variable.
  KivCommand command = hook_idle_command(frame.path(), kInstalledVersion);
  command.set_env("KIV_ECHO_COMMUNE", "1").set_stdin(kHookPayload);
  const CapturedOutput output = run_captured(command, kHookContext);
  CHECK(output.status.success());
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str), "guard must produce no stdout; got: {}", stdout_str);
  // Together with the sentinel comparison this places the guard ahead of both side effects. If the
  // sentinel moved on while the message was skipped, the user would not be told of that version
  // later.
  CHECK_EQ(spool_version_change_count(frame.path(), kPerchId), 0, "guard must skip spool enqueue");
  const std::string after = require(read_sentinel(frame.path()));
  CHECK_EQ(before, after,
           "guard runs BEFORE mismatch check + sentinel write \u2014 sentinel must be unchanged");
}

// No perch is made, and the payload is an empty object without a session id. The sentinel is still
// one version behind, so a mismatch is there to be reported if kiv found somewhere to put it.
CASE(no_perch_skips_emission) {
  const InstalledFrame frame;
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);
  const std::string before = require(read_sentinel(frame.path()));

  const CapturedOutput output = run_hook(frame.path(), "{}");
  CHECK(output.status.success());
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str), "no-perch must produce no stdout; got: {}", stdout_str);
  // Any perch kiv made up on its own must hold no version-change row.
  for (const auto& dir : perch_dirs_in(frame.path())) {
    // The directory's name serves as the perch id for the spool probe. It is decoded leniently, so
    // a name with invalid UTF-8 still yields an id instead of stopping the case.
    const std::string id = platform::decode_utf8_lossy(dir.filename().string());
    CHECK_EQ(spool_version_change_count(frame.path(), id), 0,
             "no-perch case must not create any version-change spool row (found one at {})",
             dir.string());
  }
  // The loop above checks nothing when there are no perch directories, so this comparison is the
  // one that holds in either event.
  const std::string after = require(read_sentinel(frame.path()));
  CHECK_EQ(before, after, "sentinel must be unchanged when perch absent");
}

CASE(stop_hook_active_skips_emission) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);
  const std::string before = require(read_sentinel(frame.path()));

  // The payload differs from kHookPayload only by the added flag, and the session id is the same.
  // The skip can therefore be put down to the flag.
  const CapturedOutput output =
      run_hook(frame.path(), R"({"session_id":"test-session","stop_hook_active":true})");
  CHECK(output.status.success());
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str), "stop_hook_active must produce no stdout; got: {}", stdout_str);
  CHECK_EQ(spool_version_change_count(frame.path(), kPerchId), 0,
           "stop_hook_active must short-circuit before spool enqueue (Pitfall 4)");
  const std::string after = require(read_sentinel(frame.path()));
  CHECK_EQ(before, after, "sentinel must be unchanged");
}

CASE(version_remind_rollback_round_trip) {
  const InstalledFrame frame;
  // Starts at the installed version so that the rollback is a visible change. Neither a perch nor
  // a changelog is laid out, which also shows that version-remind works without them.
  write_sentinel(frame.path(), kInstalledVersion);

  const CapturedOutput output = run_version_remind(frame.path(), "1.10.9");
  CHECK_MSG(output.status.success(), "exit non-zero: {}", output.status);
  const std::string sentinel = require(read_sentinel(frame.path()), "sentinel must exist");
  // Matches key and value with no space after the colon, so this also fixes the compact form of
  // the JSON. The closing quote keeps a longer version such as 1.10.95 from matching.
  CHECK_MSG(contains(sentinel, R"("version":"1.10.9")"), "sentinel rolled back to 1.10.9; got: {}",
            sentinel);
}

CASE(version_remind_missing_arg_exits_nonzero) {
  const Frame frame(std::nullopt);

  const CapturedOutput output = run_version_remind(frame.path(), std::nullopt);
  // Any failing status will do, as the code is the argument parser's choice. The next case is
  // stricter and asks for exactly 1.
  CHECK_MSG(!output.status.success(),
            "missing positional argument must make version-remind exit non-zero (argument "
            "parser error); got {}",
            output.status);
  CHECK_MSG(!stderr_text(output).empty(),
            "argument parser must write usage or an error to stderr when the version argument "
            "is missing; stderr was empty");
}

CASE(version_remind_non_semver_exits_1) {
  const Frame frame(std::nullopt);

  const CapturedOutput output = run_version_remind(frame.path(), "not-a-version");
  const DecodedText stderr_str = stderr_text(output);
  // A child that ended without an exit code yields an empty optional. The fallback of -1 turns
  // that into an ordinary mismatch against 1, with stderr in the message.
  CHECK_EQ(output.status.code().value_or(-1), 1, "non-semver arg must exit 1; stderr={}",
           stderr_str);
  // Lowercased first, so that "SemVer" and "semver" both count.
  CHECK_MSG(contains(ascii_lowercase(stderr_str), "semver"),
            "stderr must mention `semver`; got: {}", stderr_str);
  // The home began without a sentinel, so its absence now shows that the argument was rejected
  // before anything was written.
  CHECK_MSG(!read_sentinel(frame.path()).has_value(),
            "sentinel must not be written on validation failure");
}

CASE(malformed_sentinel_treated_as_first_install) {
  {
    // Each half has a block of its own so that this frame is destroyed, and its lock released,
    // before the second frame acquires the lock. In one scope the second acquire would come while
    // the first was still held.
    const InstalledFrame frame;
    make_perch(frame.path(), kPerchId);
    write_changelog(frame.path());
    // Well-formed JSON whose version is no version. The raw string needs the json delimiter
    // because the text itself contains a closing parenthesis followed by a quote, which would end
    // a plain raw string early.
    write_sentinel_raw(frame.path(), R"json({"version":"$(echo pwned)"})json");

    const CapturedOutput output = run_hook(frame.path(), kHookPayload);
    CHECK(output.status.success());
    const DecodedText stdout_str = stdout_text(output);
    CHECK_MSG(is_blank(stdout_str),
              "malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: {}",
              stdout_str);
    CHECK_EQ(spool_version_change_count(frame.path(), kPerchId), 0,
             "malformed sentinel must not enqueue a version-change row");
    const std::string sentinel = require(read_sentinel(frame.path()), "sentinel must be rewritten");
    CHECK_MSG(contains(sentinel, "1.10.10"),
              "sentinel must be silently rewritten to current version; got: {}", sentinel);
    // Finding the new version is not enough, since appending to the old text would pass that
    // check. This one shows that the old value was replaced.
    CHECK_MSG(!contains(sentinel, "$(echo pwned)"),
              "rewritten sentinel must not retain garbage; got: {}", sentinel);
  }
  {
    const InstalledFrame frame;
    make_perch(frame.path(), kPerchId);
    write_changelog(frame.path());
    // The other way to be malformed: the text does not parse as JSON at all, so it fails before
    // there is a version to judge. The outcome has to be the same.
    write_sentinel_raw(frame.path(), "not-json-at-all-just-garbage");

    const CapturedOutput output = run_hook(frame.path(), kHookPayload);
    CHECK(output.status.success());
    const DecodedText stdout_str = stdout_text(output);
    CHECK_MSG(is_blank(stdout_str),
              "malformed JSON sentinel must NOT trigger stdout (hotfix-260517-6om); got: {}",
              stdout_str);
    CHECK_EQ(spool_version_change_count(frame.path(), kPerchId), 0,
             "malformed JSON sentinel must not enqueue a version-change row");
    const std::string sentinel = require(read_sentinel(frame.path()), "sentinel must be rewritten");
    CHECK_MSG(contains(sentinel, "1.10.10"),
              "sentinel must be silently rewritten to current version; got: {}", sentinel);
  }
}

constexpr std::string_view kReferencePath = testkit::kBlockReferencePath;

// Notes for the user (never a failure) when the reference file is missing or
// differs from the live reason once both are trimmed.
void compare_with_reference(std::string_view reason) {
  // The bytes are empty when there is no readable reference. Text that is not valid UTF-8 takes
  // the same branch, and is tested first because the trimming below works on Unicode characters.
  const auto reference = read_block_reference().bytes;
  if (!reference || !platform::is_valid_utf8(*reference)) {
    runner::case_note(
        fmt::format("NOTE: reference file at {} missing.{}\n", kReferencePath, regenerate_hint()));
    // Leaves here because the comparison below dereferences the optional.
    return;
  }
  // Both sides are trimmed, so a final newline in the file makes no difference. Whitespace inside
  // the text still counts.
  if (platform::trim_unicode_white_space(*reference) !=
      platform::trim_unicode_white_space(reason)) {
    runner::case_note(fmt::format("NOTE: reference file at {} differs from live output.{}\n",
                                  kReferencePath, regenerate_hint()));
  }
}

CASE(block_reason_matches_reference_invariants) {
  const InstalledFrame frame;
  // Uses a perch id of its own, and the spool lookup below must name the same one.
  make_perch(frame.path(), "reference-perch");
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  CHECK_MSG(output.status.success(), "kiv exited non-zero: {} stderr={}", output.status,
            stderr_text(output));
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str), "Stop hook must produce no stdout (hotfix-260517-6om); got: {}",
            stdout_str);
  const std::string reason = require(spool_latest_version_change(frame.path(), "reference-perch"),
                                     "version-change body must be in spool");

  for (const std::string_view required : testkit::kBlockRequiredTexts) {
    CHECK_MSG(contains(reason, required), "reason missing required substring: {}\nfull reason:\n{}",
              quoted(required), reason);
  }
  // The names a template would leave behind, braces included, if a value were not filled in. A
  // placeholder added to the reason's text needs an entry here to be covered, and the array's size
  // has to grow with it.
  constexpr std::array<std::string_view, 5> kPlaceholders{"{old}", "{new}", "{step_count}",
                                                          "{old_date}", "{new_date}"};
  for (const std::string_view placeholder : kPlaceholders) {
    CHECK_MSG(!contains(reason, placeholder),
              "reason contains unsubstituted placeholder {} \u2014 the reason's text template has "
              "regressed\nfull reason:\n{}",
              quoted(placeholder), reason);
  }
  // Comes after the firm checks, so it is reached only when those have passed. All it can add is a
  // note, which lets the wording change without failing the case.
  compare_with_reference(reason);
}

CASE(echo_commune_does_not_spawn_when_version_block_fires) {
  const InstalledFrame frame;
  // A live perch matters here: with one that is not live, the missing marker below would prove
  // nothing about the early return.
  make_live_perch(frame.path(), "test-live");
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);

  const CapturedOutput output = run_hook(frame.path(), R"({"session_id":"test-session-live"})");
  CHECK_MSG(output.status.success(), "exit non-zero: {}", output.status);
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str), "Stop hook must produce no stdout (hotfix-260517-6om); got: {}",
            stdout_str);
  // Shows first that the version message really was emitted. Without that, the absence of markers
  // could simply mean that the hook did nothing.
  const std::string body = require(spool_latest_version_change(frame.path(), "test-live"),
                                   "expected version-change message in spool (mismatch present + "
                                   "perch resolved + sentinel mismatched)");
  CHECK_MSG(contains(body, "<qrx-version-changelog>"), "got: {}", body);

  // Gives "test-live-psyche", the companion perch where the marker is expected if the spawn does
  // happen.
  const std::string companion_id = fmt::format("{}-psyche", "test-live");
  const auto companion_marker = testkit::perch_dir(frame.path(), companion_id) / ".more-done";
  CHECK_MSG(!platform::path_exists(companion_marker),
            ".more-done was created at {} \u2014 version-block emission should have early-returned "
            "BEFORE spawn_echo_commune_if_live (REVIEW-FIX #2 broken)",
            companion_marker.string());
  // The check above covers one expected place. This sweep covers every perch in the home, so a
  // marker under another name is found too.
  for (const auto& dir : perch_dirs_in(frame.path())) {
    const auto marker = dir / ".more-done";
    CHECK_MSG(!platform::path_exists(marker),
              ".more-done found at {} \u2014 early-return on Emitted is broken", marker.string());
  }
  const std::string sentinel = require(read_sentinel(frame.path()), "sentinel must exist");
  CHECK_MSG(contains(sentinel, "1.10.10"),
            "sentinel must be rewritten to NEW version on the mismatch path; got: {}", sentinel);
}

// Narrower than the single-step case: it leaves the message body alone and fails only for output
// on stdout, a bad exit status or a sentinel that did not move.
CASE(stop_hook_produces_no_stdout_on_mismatch) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  CHECK(output.status.success());
  const DecodedText stdout_str = stdout_text(output);
  CHECK_MSG(is_blank(stdout_str),
            "Stop hook must produce empty stdout on mismatch (hotfix-260517-6om transport); "
            "got: {}",
            stdout_str);
  const std::string sentinel = require(read_sentinel(frame.path()));
  CHECK_MSG(contains(sentinel, "1.10.10"), "assertion failed: sentinel.contains(\"1.10.10\")");
}

CASE(kiv_message_lands_on_self_perch_spool) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  write_changelog(frame.path());
  write_sentinel(frame.path(), kPreviousVersion);

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  CHECK(output.status.success());
  // The database file is checked before it is queried, so a message that went elsewhere is
  // reported with the path instead of as a missing row.
  const auto spool = testkit::spool_path(frame.path(), kPerchId);
  CHECK_MSG(platform::path_exists(spool),
            "spool DB must exist at {} (transport regression \u2014 hotfix-260517-6om)",
            spool.string());
  const std::string body = require(spool_latest_version_change(frame.path(), kPerchId),
                                   "version-change message must be in spool");
  for (const std::string_view tag :
       {"<qrx-version-changelog>", "<old>1.10.9</old>", "<new>1.10.10</new>"}) {
    CHECK_MSG(contains(body, tag), "got: {}", body);
  }
  // Blind to letter case: an envelope opening in any case is the same shape.
  CHECK_MSG(!contains(ascii_lowercase(body), R"(<event type="init_signoff")"),
            "version-change body must not match INIT_SIGNOFF envelope shape: {}", body);
}

CASE(step_count_floors_to_one_when_changelog_missing_new_entry) {
  const InstalledFrame frame;
  make_perch(frame.path(), kPerchId);
  // No entry for the installed version: nothing lies after the sentinel's.
  platform::write_file(frame.path() / "CHANGELOG.md",
                       "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n");
  // The sentinel names the changelog's only entry, so no entry follows it and a plain count would
  // be 0. The versions still differ, 1.10.9 against 1.10.10, so the message must go out and report
  // 1 step.
  write_sentinel(frame.path(), kPreviousVersion);

  const CapturedOutput output = run_hook(frame.path(), kHookPayload);
  CHECK_MSG(output.status.success(), "exit non-zero: {}", output.status);
  const std::string body = require(spool_latest_version_change(frame.path(), kPerchId),
                                   "version-change message must be in spool");
  CHECK_MSG(contains(body, "<step_count>1</step_count>"),
            "step_count must floor to 1 (defect 1); got: {}", body);
  // Not implied by the check above, because a body that rendered the count twice could hold both
  // values.
  CHECK_MSG(!contains(body, "<step_count>0</step_count>"),
            "step_count must NEVER render 0 for a real transition; got: {}", body);
  // The body lookup returns only one message, so a duplicate row would go unnoticed without this
  // count.
  CHECK_EQ(spool_version_change_count(frame.path(), kPerchId), 1,
           "exactly one version-change row expected");
}

// ---------------------------------------------------------------------------
// The registry: every case declared above, in ascending byte order of names.

constexpr auto kRegistry = sorted_registry<__COUNTER__ - kFirstCase - 1>(
    [](auto number) { return descriptor_of(number); });
// With kFirstCase at n, the cases take n+1 to n+16 and the registry's own __COUNTER__ reads n+17,
// so n+17 - n - 1 gives 16. Adding or removing a case means changing this number. Any other use of
// __COUNTER__ between the two points would upset the count, and this line would catch it.
static_assert(kRegistry.size() == 16);
// Equal names would make a case ambiguous to --exact, so they are refused at compile time.
static_assert(runner::is_sorted_and_unique(kRegistry), "case names must be unique");

}  // namespace

namespace {

// The case that reads the working directory (the reference file).
constexpr std::string_view kReferenceCase = "block_reason_matches_reference_invariants";

// Whether the command line asks for cases to run, rather than for a listing
// or help.
bool runs_cases(int argc, char** argv) {
  // Starts at 1 to pass over the program's name. With no arguments the loop does not run and the
  // answer is true, as a bare call runs every case.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--list" || argument == "--help" || argument == "-h")
      return false;
  }
  // Anything not recognized above counts as a run, so a mistyped option passes through the home
  // checks before run_main gets to parse it.
  return true;
}

}  // namespace

// The order matters: the lock gate is set before any case can take env_lock, the temporary
// directory is checked next, and run_main comes last.
int main(int argc, char** argv) {
  // Cases take env_lock in run order, whatever the number of threads.
  testkit::set_lock_gate({.await_turn = &runner::await_case_turn,
                          .refuse_if_stopping = &runner::refuse_if_run_stopping});
  // Said once, before any case could blame kiv for what the temporary
  // directory causes: no case can pass there.
  if (runs_cases(argc, argv)) {
    auto problem = support::home_path_problem();
    // The second check is made only when the first finds nothing, so at most one problem is
    // printed.
    if (!problem)
      problem = support::home_room_problem();
    if (problem) {
      std::cerr << "error: " << *problem << '\n';
      // Returns before run_main, so no case starts and no report is written. The exit status marks
      // a problem with the setup instead of a failed case.
      return runner::kUsageError;
    }
  }
  // Designated initializers must follow the order in which ProgramInfo declares its members, so a
  // new entry has to go in its matching place.
  const runner::ProgramInfo program{
      .name = "version_changelog",
      .examples =
          "  version_changelog                          run every case\n"
          "  version_changelog sentinel                 cases whose name contains \"sentinel\"\n"
          "  version_changelog --exact sentinel_equal_no_emit\n"
          "  version_changelog --skip version_remind    everything but the version-remind cases\n"
          "  version_changelog --list                   list the cases, run none\n"
          "  version_changelog --format json            one JSON event per line\n"
          "  version_changelog --junit report.xml       also write a JUnit XML report\n"
          "  version_changelog --timeout 30 --diagnose  stop a hanging kiv; show what kiv did\n"
          "  version_changelog --fail-fast              stop starting cases after a failure\n"
          "  version_changelog --repeat 20 --shuffle    look for flaky or order-bound cases\n"
          "  version_changelog --shuffle --seed 42 --test-threads 1\n"
          "                                             replay the order of seed 42\n"
          "  version_changelog --list --format json     the cases, for tools\n"
          "  KIV_BIN=/path/to/kiv version_changelog     judge another kiv build\n",
      .environment =
          "  KIV_BIN                      the kiv to judge (default: kiv beside this program)\n"
          "  KIV_WRAPPER                  a command put in front of kiv, for a kiv of another\n"
          "                               platform (e.g. wine; default: the build's, if any)\n"
          "  VERSION_CHANGELOG_DIAGNOSE   set and not empty: as --diagnose\n"
          "  VERSION_CHANGELOG_REGENERATE the command the block case's notes name to write its\n"
          "                               reference file again (default: kiv's own generator)\n"
          "  VERSION_CHANGELOG_RUN_FROM   the directory they name to run from when that file is\n"
          "                               not found (default: the repository's root)\n"
          "  TMPDIR                       where test homes are made (default /tmp)\n",
      .diagnose_variable = "VERSION_CHANGELOG_DIAGNOSE",
      .subject =
          [](const std::vector<std::string>& names) {
            // The notes on kiv as a whole come first and the one on the reference file is added
            // after them, when there is one for the named cases.
            std::vector<std::string> notes = support::run_wide_kiv_notes();
            if (const auto note = support::reference_location_note(names, kReferenceCase))
              notes.push_back(*note);
            return runner::Subject{.key = "kiv_under_test",
                                   .label = "kiv under test",
                                   .text = support::describe_kiv_under_test(),
                                   .notes = std::move(notes)};
          },
      .diagnose_note =
          "Paths under $TMPDIR/version_changelog-* in the reports above were test "
          "homes, removed when their case ended; --diagnose keeps a failed case's "
          "home.",
      .rerun_setting =
          [](const std::vector<std::string>& names) {
            // Passes the same case name as the location note above, so both speak of the same
            // case. If that case is renamed, kReferenceCase has to follow, since it is plain text
            // the compiler does not tie to the declaration.
            return support::rerun_setting(names, kReferenceCase);
          },
      .version = VC_SUITE_VERSION,
      // Every case holds env_lock throughout.
      .cases = runner::CaseOverlap::in_turns,
  };
  // The program description is a local, but it outlives the call because main returns only when
  // run_main does. Its result becomes the exit status.
  return runner::run_main(argc, argv, kRegistry, program);
}
