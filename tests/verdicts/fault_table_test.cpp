// The fault table: for each of the suite's cases, a correct kiv
// behaviour that passes, harmless variants that must pass too, and realistic
// faults that must each fail the case with its exact report. Every row runs
// the built suite on that one case against kiv_double (or a Windows build's
// suite against its double under Wine, as suite_run.h says).

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner/case_context.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "verdicts/double_plan.h"
#include "verdicts/expectation.h"
#include "verdicts/suite_run.h"

namespace {

using namespace verdicts;

// One kiv behaviour together with the verdict the suite must reach on it. `fault` is only a view,
// so its text must outlive the table and the notes built from it; the rows here use string
// literals.
struct FaultRow {
  std::string_view fault;  // what the kiv does differently, for the report
  // Steps the double carries out in place of kiv. check_rows() asks plan_unavailable() about it
  // first, so a row whose plan cannot be shown is never run.
  Plan plan;
  // Besides the verdict and report, check_rows() derives the suite's own exit status from this: 0
  // when `passes` is set, 1 otherwise.
  Expectation expected;
};

// Perch that rows deliver to unless a test declares its own, as the live-perch and reference tests
// do. Expected reports spell the name out in paths such as kivery/test-kiv/spool.db, so a change
// here has to be made there too.
constexpr std::string_view kPerch = "test-kiv";
const std::string kOldSentinel = sentinel_for("1.10.9");
// The newer version by number, though not by text: compared as strings, 1.10.10 sorts before
// 1.10.9. The pair would therefore expose a comparison of versions as plain text.
const std::string kNewSentinel = sentinel_for("1.10.10");
// The two sentinels as an equality check renders them.
constexpr std::string_view kOldQuoted = R"("{\"version\":\"1.10.9\"}")";
// Written by hand, with outer quotes added and a backslash before each inner quote. Nothing
// derives it from kNewSentinel, so it has to be kept in step with what sentinel_for() returns.
constexpr std::string_view kNewQuoted = R"("{\"version\":\"1.10.10\"}")";
// Only characters with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f\u0085\u00a0\u2028\u3000";

// Runs every row against case `name` alone, then fails listing each row
// whose verdict, report, exit status or leftovers differ from the table.
// A row whose kiv the judged suite's system cannot show (signals on
// Windows) is skipped, and named once in a note with the reason.
void check_rows(std::string_view name, const std::vector<FaultRow>& rows) {
  // Problems are gathered over the whole table before anything fails, so one run shows each row
  // that differs instead of stopping at the first. A single row can add up to three entries:
  // verdict, exit status, and verdict count or leftovers.
  std::vector<std::string> problems;
  // The views point into `rows`, which the caller keeps alive for the whole call. An ordered map
  // gives the notes the same order on every run.
  std::map<std::string, std::vector<std::string_view>> skipped;  // rows by reason
  std::size_t ran = 0;
  for (const FaultRow& row : rows) {
    // Asked before the run, because a row that cannot be shown has no outcome to judge. It counts
    // neither as run nor as a problem, only towards the note below.
    if (const auto reason = plan_unavailable(row.plan)) {
      skipped[*reason].push_back(row.fault);
      continue;
    }
    ++ran;
    const SuiteOutcome outcome = run_case(name, row.plan);
    // mismatch() returns nothing when the verdict is as expected. Otherwise its text goes behind
    // the row's fault in brackets, which is what identifies the row in a long list.
    if (const auto why = mismatch(outcome, name, row.expected)) {
      problems.push_back(fmt::format("[{}] {}", row.fault, *why));
    }
    // The suite's exit status is judged apart from its report: a suite that prints the right
    // failure but still exits 0 would look green to whatever started it. A suite ended by a signal
    // differs from both expected values.
    const auto status = platform::ExitStatus::exited(row.expected.passes ? 0 : 1);
    if (outcome.status != status) {
      problems.push_back(fmt::format("[{}] suite ended with {}, expected {}", row.fault,
                                     outcome.status.describe(), status.describe()));
    }
    // Exactly one verdict shows that the case name selected that case alone; 0 or 2 would mean
    // that the row judged something else. Leftovers are checked on failing rows as well, since a
    // case has to clean up even when it fails.
    if (outcome.report.verdicts.size() != 1 || !outcome.leftovers.empty()) {
      problems.push_back(fmt::format("[{}] {} verdicts, left in TMPDIR: {}", row.fault,
                                     outcome.report.verdicts.size(),
                                     fmt::join(outcome.leftovers, ", ")));
    }
  }
  // One note for each reason rather than for each row. Two skipped faults `a` and `b` are joined
  // as `[a], [b]`, the outer brackets coming from the format string and the inner ones from the
  // separator.
  for (const auto& [reason, faults] : skipped) {
    runner::case_note(fmt::format("{}: {} of {} rows skipped, {}: [{}]", name, faults.size(),
                                  rows.size(), reason, fmt::join(faults, "], [")));
  }
  // Without this check a table whose rows were all skipped, or an empty one, would pass with no
  // problems found and nothing tested.
  CHECK_MSG(ran > 0, "every row for {} was skipped", name);
  CHECK_MSG(problems.empty(), "{} of {} rows for {} differ:\n{}", problems.size(), rows.size(),
            name, fmt::join(problems, "\n\n"));
}

// A hook that writes nothing but `bytes` on stdout besides doing `plan`.
Plan with_stdout(Plan plan, std::string_view bytes) {
  // `plan` is a copy, so the caller's plan stays as it was, and the print joins whatever steps it
  // already has. Wrapping emitting_hook() gives a hook that is right except for its output;
  // wrapping recording_hook() gives one that prints instead of delivering.
  plan.print(Stream::out, bytes);
  return plan;
}

// ---------------------------------------------------------------------------
// Version-change emission

UNIT_TEST(single_step_mismatch_emits_block_verdicts) {
  // The rows combine three hooks: quiet_hook() touches neither spool nor sentinel,
  // recording_hook() writes the new sentinel only, and emitting_hook() also enqueues the block. A
  // fault is then one step added to, or left out of, the right one of these.
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const std::string got = "got: ";
  const std::string stdout_message =
      "Stop hook must produce no stdout (transport changed to spool, hotfix-260517-6om); got: ";
  // The trailing `<` in the pattern pins the whole number, so the edit touches the count and
  // nothing that merely begins with 1.
  const std::string two_steps = replaced(block, "<step_count>1<", "<step_count>2<");
  // `<step_count>10<` begins with `<step_count>1`, so this block would slip past a case that
  // looked for the count without its closing tag.
  const std::string ten_steps = replaced(block, "<step_count>1<", "<step_count>10<");
  // Both version numbers are still in the text, each in the other's element. Only a case that ties
  // each number to its tag can reject it.
  const std::string swapped = version_block("1.10.10", "1.10.9", 1);
  // The spool is built by hand to hold more than the case needs: extra columns, a second table,
  // and a row from `peer`. It must still pass, so the case has to pick its row by sender and read
  // columns by name, not rely on positions or the total number of rows.
  Plan extra_schema = quiet_hook();
  extra_schema
      .sql(spool_file(kPerch),
           spool_schema(", priority INTEGER DEFAULT 0, read_at TEXT") +
               "CREATE TABLE deliveries (message_id INTEGER, perch TEXT);" +
               "INSERT INTO messages (from_id, body, priority) VALUES ('version-change', " +
               sql_literal(block) + ", 2);" +
               "INSERT INTO messages (from_id, body) VALUES ('peer', 'hello');" +
               "INSERT INTO deliveries VALUES (1, 'test-kiv');")
      .write_sentinel(kNewSentinel);
  // The sender is right but there is no text. The expected report is the one for a missing
  // message, so a NULL body has to count as no message rather than as an empty one or a database
  // error.
  Plan null_body = quiet_hook();
  null_body
      .sql(spool_file(kPerch),
           spool_schema() + "INSERT INTO messages (from_id, body) VALUES ('version-change', NULL);")
      .write_sentinel(kNewSentinel);
  // The spool file exists and is a valid database, but the block sits in a table the case does not
  // read. The case must report the message as missing instead of failing on the SQL error.
  Plan no_messages_table = quiet_hook();
  no_messages_table
      .sql(spool_file(kPerch),
           "CREATE TABLE outbox (sender TEXT, body TEXT); INSERT INTO outbox "
           "VALUES ('version-change', " +
               sql_literal(block) + ");")
      .write_sentinel(kNewSentinel);

  // Where one plan breaks two rules, the expected report fixes the order of the case's checks.
  // Printing the block instead of spooling it leaves no row either, yet the stdout report is
  // wanted, so stdout is judged before the spool. The byte 0xff is expected back as U+FFFD,
  // because output is decoded with replacement, while the line feeds around it are kept.
  check_rows(
      "single_step_mismatch_emits_block",
      {
          {"correct hook", emitting_hook(kPerch, block), passes()},
          {"white space only on stdout", with_stdout(emitting_hook(kPerch, block), kWhiteSpace),
           passes()},
          {"extra columns, tables and other senders' rows", extra_schema, passes()},
          {"hook exits 1", emitting_hook(kPerch, block).exit_with(1),
           fails("exit non-zero: exit status: 1")},
          {"hook killed by SIGTERM", emitting_hook(kPerch, block).die_by(SIGTERM),
           fails("exit non-zero: signal: 15 (SIGTERM)")},
          {"block printed to stdout instead of the spool", with_stdout(recording_hook(), block),
           fails(stdout_message + block)},
          {"U+001C on stdout", with_stdout(emitting_hook(kPerch, block), "\x1c"),
           fails(stdout_message + "\x1c")},
          {"one visible character on stdout", with_stdout(emitting_hook(kPerch, block), "."),
           fails(stdout_message + ".")},
          {"invalid byte on stdout", with_stdout(emitting_hook(kPerch, block), "\n\xff\n"),
           fails(stdout_message + "\n\uFFFD\n")},
          {"step count one too many", emitting_hook(kPerch, two_steps), fails(got + two_steps)},
          {"step count 10", emitting_hook(kPerch, ten_steps), fails(got + ten_steps)},
          {"old and new swapped", emitting_hook(kPerch, swapped), fails(got + swapped)},
          {"nothing enqueued", recording_hook(), fails("version-change message must be in spool")},
          {"row from another sender", recording_hook().enqueue(kPerch, block, "kiv"),
           fails("version-change message must be in spool")},
          {"NULL body", null_body, fails("version-change message must be in spool")},
          {"spool without a messages table", no_messages_table,
           fails("version-change message must be in spool")},
          {"sentinel not rewritten", quiet_hook().enqueue(kPerch, block),
           fails("sentinel must be rewritten to NEW version; got: " + kOldSentinel)},
          {"sentinel deleted", emitting_hook(kPerch, block).remove(sentinel_file()),
           fails("sentinel must still exist")},
      });
}

// Checks the count over several releases: from 1.10.5 to 1.10.10 the steps are 6, 7, 8, 9 and 10,
// which makes 5. Leaving out the installed entry gives 4, and counting the old entry as well gives
// 6, so the faults sit on both sides of the right answer.
UNIT_TEST(multi_step_mismatch_emits_block_with_step_count_verdicts) {
  const auto block = [](int steps) { return version_block("1.10.5", "1.10.10", steps); };
  const std::string message = "expected step_count=5; got: ";
  // A body of nothing but the step count passes, since this case judges no other part of the
  // block. The stdout fault delivers the block correctly as well, so only the printing can be what
  // fails it.
  check_rows(
      "multi_step_mismatch_emits_block_with_step_count",
      {
          {"correct hook", emitting_hook(kPerch, block(5)), passes()},
          {"body holding only the step count", emitting_hook(kPerch, "<step_count>5</step_count>"),
           passes()},
          {"installed entry not counted", emitting_hook(kPerch, block(4)),
           fails(message + block(4))},
          {"old entry counted too", emitting_hook(kPerch, block(6)), fails(message + block(6))},
          {"always one step", emitting_hook(kPerch, block(1)), fails(message + block(1))},
          {"hook exits 2", emitting_hook(kPerch, block(5)).exit_with(2),
           fails("exit non-zero: exit status: 2")},
          {"block printed to stdout", with_stdout(emitting_hook(kPerch, block(5)), block(5)),
           fails("Stop hook must produce no stdout (hotfix-260517-6om); got: " + block(5))},
          {"nothing enqueued", recording_hook(), fails("version-change message must be in spool")},
      });
}

// Covers a changelog with no entry for the new version, where the raw count is 0 but the block
// must say 1. One fault renders the 0 itself, another keeps it beside the floored value, and two
// more enqueue a second row.
UNIT_TEST(step_count_floors_to_one_when_changelog_missing_new_entry_verdicts) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const std::string zero = version_block("1.10.9", "1.10.10", 0);
  // Leaves the correct `<step_count>1</step_count>` in place and adds an element holding 0 before
  // the changelog path. A case that only looked for the 1 would accept it, so this row proves that
  // the 0 is searched for separately.
  const std::string raw_zero_kept = replaced(
      block, "<changelog_path>", "<entries><step_count>0</step_count></entries>\n<changelog_path>");
  // In the row count reports the left value is what was found and the right what is wanted, hence
  // "2" and "1". A 0-step row followed by a good one also expects the count report, so the rows
  // are counted before any block is read.
  check_rows(
      "step_count_floors_to_one_when_changelog_missing_new_entry",
      {
          {"correct hook", emitting_hook(kPerch, block), passes()},
          {"step count 0", emitting_hook(kPerch, zero),
           fails("step_count must floor to 1 (defect 1); got: " + zero)},
          {"floored count plus the raw 0", emitting_hook(kPerch, raw_zero_kept),
           fails("step_count must NEVER render 0 for a real transition; got: " + raw_zero_kept)},
          {"two rows enqueued", emitting_hook(kPerch, block).enqueue(kPerch, block),
           fails_equal("exactly one version-change row expected", "2", "1")},
          {"a 0-step row, then a retry", emitting_hook(kPerch, zero).enqueue(kPerch, block),
           fails_equal("exactly one version-change row expected", "2", "1")},
          {"nothing enqueued", recording_hook(), fails("version-change message must be in spool")},
          {"hook exits 1", emitting_hook(kPerch, block).exit_with(1),
           fails("exit non-zero: exit status: 1")},
      });
}

// Concentrates on stdout: white space alone is allowed, anything else fails. U+001C is a control
// character without the White_Space property, so it has to count as output even with spaces around
// it.
UNIT_TEST(stop_hook_produces_no_stdout_on_mismatch_verdicts) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const std::string message =
      "Stop hook must produce empty stdout on mismatch (hotfix-260517-6om transport); got: ";
  // Trimming only decides whether there was output; the report shows the text untrimmed, so the
  // spaces around U+001C are expected back. A lone 0xc3 starts a two-byte UTF-8 sequence that
  // never ends and is shown as U+FFFD. An exit status of 1 and a SIGKILL share one report, because
  // this case states only the failed condition.
  check_rows("stop_hook_produces_no_stdout_on_mismatch",
             {
                 {"correct hook", emitting_hook(kPerch, block), passes()},
                 {"white space only on stdout",
                  with_stdout(emitting_hook(kPerch, block), kWhiteSpace), passes()},
                 {"block printed to stdout instead of the spool",
                  with_stdout(recording_hook(), block), fails(message + block)},
                 {"one visible character on stdout", with_stdout(emitting_hook(kPerch, block), "x"),
                  fails(message + "x")},
                 {"U+001C on stdout", with_stdout(emitting_hook(kPerch, block), " \x1c "),
                  fails(message + " \x1c ")},
                 {"invalid byte on stdout", with_stdout(emitting_hook(kPerch, block), "\xc3"),
                  fails(message + "\uFFFD")},
                 {"hook exits 1", emitting_hook(kPerch, block).exit_with(1),
                  fails("assertion failed: output.status.success()")},
                 {"hook killed by SIGKILL", emitting_hook(kPerch, block).die_by(SIGKILL),
                  fails("assertion failed: output.status.success()")},
                 {"sentinel not rewritten", quiet_hook().enqueue(kPerch, block),
                  fails("assertion failed: sentinel.contains(\"1.10.10\")")},
                 {"sentinel deleted", emitting_hook(kPerch, block).remove(sentinel_file()),
                  fails("required value is absent (got none)")},
             });
}

// Checks where the message lands and that its body is not taken for an init_signoff envelope. A
// spool file that is absent and one that is present but without the row give different reports,
// and a row for each keeps them apart.
UNIT_TEST(kiv_message_lands_on_self_perch_spool_verdicts) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const std::string got = "got: ";
  const std::string envelope = "version-change body must not match INIT_SIGNOFF envelope shape: ";
  // Puts the complete, correct block inside an envelope, so that only the envelope check can
  // object. With `<event type="init_signoff"` as the opening, the first line reads `<event
  // type="init_signoff" from="kiv">`. The faults vary the case of the opening only, so the check
  // has to ignore case.
  const auto wrapped = [&](std::string_view opening) {
    return fmt::format("{} from=\"kiv\">\n{}\n</event>", opening, block);
  };
  // Holds both the word and `type="init_signoff"`, but no event tag that carries them. It must
  // pass, which rules out a case that searches the body for the bare word or attribute.
  const std::string mention =
      replaced(block, "\n</qrx-version-changelog>",
               "\nThis is not an init_signoff event; type=\"init_signoff\" "
               "belongs to the handoff envelope.\n</qrx-version-changelog>");
  // The pattern leaves out the leading `<` or `</`, so it fits the opening tag as well as the
  // closing one.
  const std::string no_tag = replaced(block, "qrx-version-changelog>", "version-changelog>");
  // The element stays but is empty, which a case looking only for the tag would miss.
  const std::string no_new = replaced(block, "<new>1.10.10</new>", "<new></new>");
  // Everything is right except the address: the row, its sender and the new sentinel are all
  // there, but under the perch `default`. The directory is made before the row is enqueued into
  // it.
  Plan other_perch = quiet_hook();
  other_perch.make_dir(perch_directory("default"))
      .enqueue("default", block)
      .write_sentinel(kNewSentinel);
  // When the block is only printed, the report wanted is the missing spool, not the output.
  // {QRX_HOME} in the expected text is a placeholder that mismatch() replaces with the home of the
  // run before comparing.
  check_rows(
      "kiv_message_lands_on_self_perch_spool",
      {
          {"correct hook", emitting_hook(kPerch, block), passes()},
          {"a harmless mention of init_signoff", emitting_hook(kPerch, mention), passes()},
          {"block printed to stdout, no spool", with_stdout(recording_hook(), block),
           fails("spool DB must exist at {QRX_HOME}/kivery/test-kiv/spool.db (transport "
                 "regression \u2014 hotfix-260517-6om)")},
          {"delivered to another perch", other_perch,
           fails("spool DB must exist at {QRX_HOME}/kivery/test-kiv/spool.db (transport "
                 "regression \u2014 hotfix-260517-6om)")},
          {"spool created, no row", recording_hook().sql(spool_file(kPerch), spool_schema()),
           fails("version-change message must be in spool")},
          {"tag renamed", emitting_hook(kPerch, no_tag), fails(got + no_tag)},
          {"new version missing", emitting_hook(kPerch, no_new), fails(got + no_new)},
          {"init_signoff envelope", emitting_hook(kPerch, wrapped("<event type=\"init_signoff\"")),
           fails(envelope + wrapped("<event type=\"init_signoff\""))},
          {"init_signoff envelope in capitals",
           emitting_hook(kPerch, wrapped("<EVENT TYPE=\"INIT_SIGNOFF\"")),
           fails(envelope + wrapped("<EVENT TYPE=\"INIT_SIGNOFF\""))},
          {"init_signoff envelope in mixed case",
           emitting_hook(kPerch, wrapped("<Event Type=\"Init_SignOff\"")),
           fails(envelope + wrapped("<Event Type=\"Init_SignOff\""))},
          {"hook exits 1", emitting_hook(kPerch, block).exit_with(1),
           fails("assertion failed: output.status.success()")},
      });
}

// Once a version block has been emitted the hook must stop, and a `.more-done` file in a perch is
// the sign that it went on. The companion perch has a report of its own; the live perch and any
// other perch share a second one.
UNIT_TEST(echo_commune_does_not_spawn_when_version_block_fires_verdicts) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const std::string live = "test-live";
  const auto marker = [](std::string_view perch) { return perch_directory(perch) + "/.more-done"; };
  const std::string no_tag = replaced(block, "qrx-version-changelog>", "version-changelog>");
  // The passing row puts plain files straight into kivery, one of them named `.more-done` and one
  // named like a perch, so the case may look only inside directories. The echo-1 row makes a new
  // perch, so a check of the two known perches would not be enough. A row in the companion's spool
  // counts as not delivered.
  check_rows(
      "echo_commune_does_not_spawn_when_version_block_fires",
      {
          {"correct hook", emitting_hook(live, block), passes()},
          {"plain files in kivery, one named .more-done",
           emitting_hook(live, block)
               .write_file(std::string(kHome) + "/kivery/.more-done", "")
               .write_file(std::string(kHome) + "/kivery/test-live-old", ""),
           passes()},
          {".more-done in the companion",
           emitting_hook(live, block).write_file(marker("test-live-psyche"), ""),
           fails(".more-done was created at {QRX_HOME}/kivery/test-live-psyche/.more-done \u2014 "
                 "version-block emission should have early-returned BEFORE "
                 "spawn_echo_commune_if_live (REVIEW-FIX #2 broken)")},
          {".more-done in the live perch", emitting_hook(live, block).write_file(marker(live), ""),
           fails(".more-done found at {QRX_HOME}/kivery/test-live/.more-done \u2014 early-return "
                 "on Emitted is broken")},
          {".more-done in a perch the hook made",
           emitting_hook(live, block)
               .make_dir(perch_directory("echo-1"))
               .write_file(marker("echo-1"), ""),
           fails(".more-done found at {QRX_HOME}/kivery/echo-1/.more-done \u2014 early-return on "
                 "Emitted is broken")},
          {"emitted into the companion's spool", emitting_hook("test-live-psyche", block),
           fails("expected version-change message in spool (mismatch present + perch resolved "
                 "+ sentinel mismatched)")},
          {"block tag renamed", emitting_hook(live, no_tag), fails("got: " + no_tag)},
          {"sentinel not rewritten", quiet_hook().enqueue(live, block),
           fails("sentinel must be rewritten to NEW version on the mismatch path; got: " +
                 kOldSentinel)},
          {"sentinel deleted", emitting_hook(live, block).remove(sentinel_file()),
           fails("sentinel must exist")},
          {"hook exits 1", emitting_hook(live, block).exit_with(1),
           fails("exit non-zero: exit status: 1")},
          {"stdout written", with_stdout(emitting_hook(live, block), "spawned echo commune\n"),
           fails("Stop hook must produce no stdout (hotfix-260517-6om); got: spawned echo "
                 "commune\n")},
      });
}

// Takes the block apart: each required substring is removed or altered in one variant, and each
// template placeholder is left in at least one. Reports quote the whole body, so the same altered
// text serves as the plan's message and as part of the expected failure.
UNIT_TEST(block_reason_matches_reference_invariants_verdicts) {
  const std::string perch = "reference-perch";
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  // Builds the report for an absent substring. `quoted` must already be in quoted form, since it
  // is inserted as it stands; fails() copies the finished text, so nothing refers to the temporary
  // string afterwards.
  const auto missing = [](std::string_view quoted, std::string_view reason) {
    return fails(
        fmt::format("reason missing required substring: {}\nfull reason:\n{}", quoted, reason));
  };
  const auto placeholder = [](std::string_view quoted, std::string_view reason) {
    return fails(
        fmt::format("reason contains unsubstituted placeholder {} \u2014 the reason's "
                    "text template has regressed\nfull reason:\n{}",
                    quoted, reason));
  };
  // Has to match the wording of the block exactly, quotes and commas included, because it is the
  // text searched for when the choices are unquoted.
  const std::string choices = R"("Yes, full changelog", "Yes, highlights only" and "Skip")";
  // Each fault changes one thing of the correct block.
  struct Variant {
    std::string_view fault;
    // Owned text, since each variant is a newly built string used twice below.
    std::string reason;
    std::string_view quoted;  // the substring or placeholder the report names
    // Selects the report: true for a placeholder left in the text, false for a required substring
    // that is gone.
    bool placeholder;
  };
  // `quoted` names the first thing the case complains about, so variants that break several fix
  // the order of its checks. All three choices lose their quotes, but only "Yes, full changelog"
  // is reported; {old} is reported before {new}, and {old_date} before {new_date}. Placeholder
  // variants edit the prose and leave tags such as `<step_count>1</step_count>` alone, as
  // otherwise a missing substring would be reported instead.
  const std::vector<Variant> variants{
      {"opening tag renamed", replaced(block, "<qrx-version-changelog>", "<qrx-version-change>"),
       R"("<qrx-version-changelog>")", false},
      {"closing tag dropped", replaced(block, "\n</qrx-version-changelog>", ""),
       R"("</qrx-version-changelog>")", false},
      {"old version prefixed", replaced(block, "<old>1.10.9</old>", "<old>v1.10.9</old>"),
       R"("<old>1.10.9</old>")", false},
      {"new version shortened", replaced(block, "<new>1.10.10</new>", "<new>1.10</new>"),
       R"("<new>1.10.10</new>")", false},
      {"step count off by one", replaced(block, "<step_count>1<", "<step_count>2<"),
       R"("<step_count>1</step_count>")", false},
      {"$ZEDODE_PLUGIN_ROOT expanded", replaced(block, "$ZEDODE_PLUGIN_ROOT", kPluginRoot),
       R"("<changelog_path>$ZEDODE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>")", false},
      {"answer choices unquoted",
       replaced(block, choices, "Yes, full changelog, Yes, highlights only and Skip"),
       R"("\"Yes, full changelog\"")", false},
      {"second choice reworded", replaced(block, R"("Yes, highlights only")", R"("Highlights")"),
       R"("\"Yes, highlights only\"")", false},
      {"Skip unquoted", replaced(block, R"(and "Skip")", "and Skip"), R"("\"Skip\"")", false},
      {"read instruction dropped",
       replaced(block, "read $ZEDODE_PLUGIN_ROOT/CHANGELOG.md and summarise", "summarise"),
       R"("read $ZEDODE_PLUGIN_ROOT/CHANGELOG.md")", false},
      {"{old} and {new} left",
       replaced(block, "updated from 1.10.9 to 1.10.10", "updated from {old} to {new}"),
       R"("{old}")", true},
      {"{new} left", replaced(block, "to 1.10.10 (", "to {new} ("), R"("{new}")", true},
      {"{step_count} left", replaced(block, "(1 release(s))", "({step_count} release(s))"),
       R"("{step_count}")", true},
      {"{old_date} and {new_date} left",
       replaced(block, "release(s)).", "release(s), {old_date} to {new_date})."), R"("{old_date}")",
       true},
      {"{new_date} left", replaced(block, "release(s)).", "release(s), up to {new_date})."),
       R"("{new_date}")", true},
  };
  // Rows that concern the hook rather than the wording of the block. The first expects the
  // diagnostic from stderr in the report, line feed included, so a case that dropped or trimmed it
  // would be caught.
  std::vector<FaultRow> rows{
      {"correct hook", emitting_hook(perch, block), passes()},
      {"hook exits 1 with a diagnostic",
       emitting_hook(perch, block).print(Stream::err, "kiv: database is locked\n").exit_with(1),
       fails("kiv exited non-zero: exit status: 1 stderr=kiv: database is locked\n")},
      {"stdout written", with_stdout(emitting_hook(perch, block), "reminder queued\n"),
       fails("Stop hook must produce no stdout (hotfix-260517-6om); got: reminder queued\n")},
      {"row from another sender", recording_hook().enqueue(perch, block, "kiv"),
       fails("version-change body must be in spool")},
  };
  for (const Variant& variant : variants) {
    // `fault` is passed on as a view of the same literal, while the plan and the expected report
    // are both built from `reason`. The two therefore cannot drift apart when a variant is edited.
    rows.push_back({variant.fault, emitting_hook(perch, variant.reason),
                    variant.placeholder ? placeholder(variant.quoted, variant.reason)
                                        : missing(variant.quoted, variant.reason)});
  }
  check_rows("block_reason_matches_reference_invariants", rows);
}

// Ends with a space so that the reason can follow directly. It is also the text whose absence
// proves that no note was written, whatever its reason.
constexpr std::string_view kNoteStart =
    "NOTE: reference file at tests/fixtures/version_changelog_block_reference.txt ";

// The reference note in `stderr_text` whose reason is `reason` ("missing."
// or "differs from live output."), when it is one well-formed line that
// names the generator test and asks for ignored tests and their output.
bool has_reference_note(std::string_view stderr_text, std::string_view reason) {
  const std::size_t at = stderr_text.find(kNoteStart);
  if (at == std::string_view::npos)
    return false;
  // Cuts out the one line that starts at the note. If no line feed follows, find() gives npos and
  // the length becomes larger than what is left, which substr() shortens to the end of the text.
  const std::string_view line = stderr_text.substr(at, stderr_text.find('\n', at) - at);
  // The start is compared as one piece, so the reason has to stand right behind the path and be
  // followed by the hint; for "missing." the line goes on with " Regenerate via `". The last three
  // searches accept the test name and the flags in any order within the line.
  return line.starts_with(fmt::format("{}{} Regenerate via `", kNoteStart, reason)) &&
         line.ends_with("`.") &&
         line.find("version_changelog::tests::print_canonical_block_reason_for_reference") !=
             std::string_view::npos &&
         line.find("--ignored") != std::string_view::npos &&
         line.find("--nocapture") != std::string_view::npos;
}

// The reference file only ever adds a note on stderr; the case passes.
UNIT_TEST(block_reason_reference_notes) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  struct NoteRow {
    std::string_view situation;
    // Contents to give the reference file; none means that there is no such file, which differs
    // from an empty one.
    std::optional<std::string> reference;
    std::optional<std::string_view> reason;  // of the note; none: no note at all
  };
  // Text that is not valid UTF-8 is treated like an absent file. White space around the text is
  // ignored, but one extra space inside it is a difference, so the comparison trims the ends and
  // does not collapse runs of spaces.
  const std::vector<NoteRow> rows{
      {"absent", std::nullopt, "missing."},
      {"invalid UTF-8", "\xff\xfe" + block, "missing."},
      {"equal but for surrounding white space", "\n  " + block + "\n\n", std::nullopt},
      {"different inside", replaced(block, "Ask the user", "Ask  the user"),
       "differs from live output."},
  };
  for (const NoteRow& row : rows) {
    // Uses run_suite() directly because the row has to supply a reference file, which check_rows()
    // has no way to pass on. --nocapture lets the case's stderr through; the case passes, and the
    // note would otherwise not be certain to appear there.
    const SuiteOutcome outcome = run_suite(
        {.arguments = {"--exact", "block_reason_matches_reference_invariants", "--nocapture"},
         .plan = emitting_hook("reference-perch", block),
         .reference = row.reference});
    const auto why = mismatch(outcome, "block_reason_matches_reference_invariants", passes());
    CHECK_MSG(!why, "[{}] {}", row.situation, *why);
    // A row without a reason demands that no note appears at all, not merely that one reason is
    // missing, so a note with the wrong reason fails it too.
    if (row.reason) {
      CHECK_MSG(has_reference_note(outcome.err, *row.reason),
                "[{}] expected a note \"{}\" with the regeneration hint; stderr: {}", row.situation,
                *row.reason, outcome.err);
    } else {
      CHECK_MSG(outcome.err.find(kNoteStart) == std::string::npos, "[{}] unexpected note: {}",
                row.situation, outcome.err);
    }
  }
}

// ---------------------------------------------------------------------------
// Suppression

UNIT_TEST(sentinel_equal_no_emit_verdicts) {
  // What a hook that failed to compare would send: the same version as old and as new.
  const std::string block = version_block("1.10.10", "1.10.10", 1);
  // Writing the same bytes again passes, so contents are compared and not whether the file was
  // touched. Pretty-printing or an added line feed fails although the JSON means the same, so the
  // comparison is byte for byte. In the sentinel reports the wanted text is on the left and the
  // found one on the right, the reverse of the row counts.
  check_rows(
      "sentinel_equal_no_emit",
      {
          {"correct hook", quiet_hook(), passes()},
          {"same bytes written again", quiet_hook().write_sentinel(kNewSentinel), passes()},
          {"payload never read", Plan(), passes()},
          {"a line feed on stdout", with_stdout(quiet_hook(), "\n"), passes()},
          {"hook exits 1", quiet_hook().exit_with(1),
           fails("assertion failed: output.status.success()")},
          {"hook killed by SIGKILL", quiet_hook().die_by(SIGKILL),
           fails("assertion failed: output.status.success()")},
          {"status line on stdout", with_stdout(quiet_hook(), "kiv is up to date (1.10.10)\n"),
           fails("match must produce no stdout (hotfix-260517-6om); got: kiv is up to date "
                 "(1.10.10)\n")},
          {"emits although equal", emitting_hook(kPerch, block),
           fails_equal("match must not enqueue a version-change row", "1", "0")},
          {"sentinel pretty-printed",
           quiet_hook().write_sentinel("{\n  \"version\": \"1.10.10\"\n}"),
           fails_equal("sentinel must be unchanged", kNewQuoted,
                       R"("{\n  \"version\": \"1.10.10\"\n}")")},
          {"sentinel rewritten with a line feed", quiet_hook().write_sentinel(kNewSentinel + "\n"),
           fails_equal("sentinel must be unchanged", kNewQuoted,
                       R"("{\"version\":\"1.10.10\"}\n")")},
          {"sentinel deleted", quiet_hook().remove(sentinel_file()),
           fails("required value is absent (got none)")},
      });
}

// With no sentinel yet, the hook must record the version and say nothing. recording_hook() is
// therefore the correct behaviour here, and emitting a message is the fault.
UNIT_TEST(first_install_silent_writes_sentinel_verdicts) {
  // Extra members in the sentinel are accepted, since only the current version has to be in it.
  // The killed hook wrote no sentinel either, yet the exit report is expected, so the exit status
  // is judged first. Empty streams still leave their labels, as in ` stderr= stdout=`.
  check_rows(
      "first_install_silent_writes_sentinel",
      {
          {"correct hook", recording_hook(), passes()},
          {"sentinel with extra members",
           quiet_hook().write_sentinel(R"({"version":"1.10.10","first_seen":"2026-05-17"})"),
           passes()},
          {"a line feed on stdout", with_stdout(recording_hook(), "\n"), passes()},
          {"hook exits 1 with a diagnostic",
           recording_hook().print(Stream::err, "kiv: cannot lock sentinel\n").exit_with(1),
           fails("exit non-zero: exit status: 1 stderr=kiv: cannot lock sentinel\n stdout=")},
          {"hook killed by SIGKILL", quiet_hook().die_by(SIGKILL),
           fails("exit non-zero: signal: 9 (SIGKILL) stderr= stdout=")},
          {"welcome on stdout", with_stdout(recording_hook(), "kiv 1.10.10 installed\n"),
           fails("first-install must produce empty stdout (hotfix-260517-6om); got stdout: kiv "
                 "1.10.10 installed\n stderr: ")},
          {"first install treated as a change",
           recording_hook().enqueue(kPerch, version_block("0.0.0", "1.10.10", 6)),
           fails_equal("first-install must not enqueue version-change rows", "1", "0")},
          {"sentinel never written", quiet_hook().print(Stream::err, "no sentinel\n"),
           fails("sentinel must be created; perch dir exists? stderr=no sentinel\n stdout=")},
          {"sentinel without the version", quiet_hook().write_sentinel(R"({"version":null})"),
           fails(R"(sentinel must contain current version; got: {"version":null})")},
      });
}

// The case runs the hook on two bad sentinels, first JSON with an unusable version and then text
// that is not JSON. One plan serves both, so only_if() ties the step before it to the sentinel
// that contains the probe text.
UNIT_TEST(malformed_sentinel_treated_as_first_install_verdicts) {
  const std::string sentinel = sentinel_file();
  // The delimiter `json` is needed because the text contains `)"`, which would end a plain raw
  // string early.
  const std::string injected = R"json({"version":"$(echo pwned)"})json";
  const std::string garbage = "not-json-at-all-just-garbage";
  // Right for one sub-case only: the probe text tells them apart.
  const auto on_injection = "pwned";
  const auto on_garbage = "garbage";
  // To fail in the second sub-case a plan must get the first one right, hence the rewrites tied to
  // on_injection. Where a tied step is followed by an untied rewrite, the order matters: the
  // rewrite replaces the text that the probe looks for. Leftover text is judged in the first
  // sub-case only, so keeping `garbage` beside the version passes while keeping `$(echo pwned)`
  // does not.
  check_rows(
      "malformed_sentinel_treated_as_first_install",
      {
          {"correct hook", recording_hook(), passes()},
          {"garbage kept beside the version in the non-JSON case",
           quiet_hook()
               .write_sentinel(R"({"version":"1.10.10","was":"not-json-at-all-just-garbage"})")
               .only_if(sentinel, on_garbage)
               .write_sentinel(kNewSentinel)
               .only_if(sentinel, on_injection),
           passes()},
          {"$(echo pwned) kept",
           quiet_hook()
               .write_sentinel(R"json({"version":"1.10.10","previous":"$(echo pwned)"})json")
               .only_if(sentinel, on_injection),
           fails(
               R"json(rewritten sentinel must not retain garbage; got: {"version":"1.10.10","previous":"$(echo pwned)"})json")},
          {"malformed sentinel left alone", quiet_hook(),
           fails("sentinel must be silently rewritten to current version; got: " + injected)},
          {"malformed sentinel deleted", quiet_hook().remove(sentinel),
           fails("sentinel must be rewritten")},
          {"treated as a version change",
           emitting_hook(kPerch, version_block("0.0.0", "1.10.10", 6)),
           fails_equal("malformed sentinel must not enqueue a version-change row", "1", "0")},
          {"bad version echoed on stdout",
           with_stdout(recording_hook(), "ignoring sentinel version $(echo pwned)\n"),
           fails("malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: ignoring "
                 "sentinel version $(echo pwned)\n")},
          {"hook exits 1", recording_hook().exit_with(1),
           fails("assertion failed: output.status.success()")},
          // The first sub-case handled right, the non-JSON one wrong.
          {"non-JSON sentinel left alone",
           quiet_hook().write_sentinel(kNewSentinel).only_if(sentinel, on_injection),
           fails("sentinel must be silently rewritten to current version; got: " + garbage)},
          {"non-JSON sentinel deleted",
           quiet_hook()
               .remove(sentinel)
               .only_if(sentinel, on_garbage)
               .write_sentinel(kNewSentinel)
               .only_if(sentinel, on_injection),
           fails("sentinel must be rewritten")},
          {"non-JSON sentinel echoed on stdout",
           quiet_hook()
               .print(Stream::out, "bad sentinel: " + garbage + "\n")
               .only_if(sentinel, on_garbage)
               .write_sentinel(kNewSentinel),
           fails("malformed JSON sentinel must NOT trigger stdout (hotfix-260517-6om); got: bad "
                 "sentinel: not-json-at-all-just-garbage\n")},
          {"non-JSON sentinel treated as a change",
           quiet_hook()
               .enqueue(kPerch, version_block("0.0.0", "1.10.10", 6))
               .only_if(sentinel, on_garbage)
               .write_sentinel(kNewSentinel),
           fails_equal("malformed JSON sentinel must not enqueue a version-change row", "1", "0")},
          {"non-JSON sentinel makes the hook exit 1",
           quiet_hook().exit_now(1).only_if(sentinel, on_garbage).write_sentinel(kNewSentinel),
           fails("assertion failed: output.status.success()")},
      });
}

// Without a perch there is nowhere to deliver, so the old sentinel has to stay. An equal sentinel
// emits nothing, so advancing it here would lose the announcement for good.
UNIT_TEST(no_perch_skips_emission_verdicts) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const std::string kivery = std::string(kHome) + "/kivery";
  // Makes a perch, delivers to it and advances the sentinel, breaking two rules at once. The
  // report wanted is the one for the spool row, which shows that spools are searched before the
  // sentinel is compared.
  Plan made_up = quiet_hook();
  made_up.make_dir(perch_directory("fallback"))
      .enqueue("fallback", block)
      .write_sentinel(kNewSentinel);
  // Creating directories, plain files or rows from other senders is harmless; only a
  // version-change row counts. The rows with a perch but no spool and with a file named `notes`
  // make sure that the search copes with entries that have no database to open.
  check_rows(
      "no_perch_skips_emission",
      {
          {"correct hook", quiet_hook(), passes()},
          {"empty kivery created", quiet_hook().make_dir(kivery), passes()},
          {"made-up perch without a spool", quiet_hook().make_dir(perch_directory("fallback")),
           passes()},
          {"made-up perch with other senders' rows",
           quiet_hook().make_dir(perch_directory("fallback")).enqueue("fallback", "hi", "peer"),
           passes()},
          {"plain file in kivery", quiet_hook().make_dir(kivery).write_file(kivery + "/notes", "x"),
           passes()},
          {"row enqueued into a made-up perch", made_up,
           fails_equal("no-perch case must not create any version-change spool row (found one at "
                       "{QRX_HOME}/kivery/fallback)",
                       "1", "0")},
          {"sentinel advanced without a perch", quiet_hook().write_sentinel(kNewSentinel),
           fails_equal("sentinel must be unchanged when perch absent", kOldQuoted, kNewQuoted)},
          {"hook exits 1", quiet_hook().exit_with(1),
           fails("assertion failed: output.status.success()")},
          {"stdout written", with_stdout(quiet_hook(), "no perch for this session\n"),
           fails("no-perch must produce no stdout; got: no perch for this session\n")},
      });
}

// With stop_hook_active set, the hook must leave before it enqueues or records anything. A hook
// that ignores the guard breaks both rules and is reported for the row; one that checks it too
// late leaves the spool alone and is caught by the sentinel, which has moved from 1.10.9 to
// 1.10.10.
UNIT_TEST(stop_hook_active_skips_emission_verdicts) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  check_rows(
      "stop_hook_active_skips_emission",
      {
          {"correct hook", quiet_hook(), passes()},
          {"guard ignored", emitting_hook(kPerch, block),
           fails_equal("stop_hook_active must short-circuit before spool enqueue (Pitfall 4)", "1",
                       "0")},
          {"guard checked after the sentinel write", quiet_hook().write_sentinel(kNewSentinel),
           fails_equal("sentinel must be unchanged", kOldQuoted, kNewQuoted)},
          {"hook exits 1", quiet_hook().exit_with(1),
           fails("assertion failed: output.status.success()")},
          {"stdout written", with_stdout(quiet_hook(), "{\"decision\":\"block\"}\n"),
           fails("stop_hook_active must produce no stdout; got: {\"decision\":\"block\"}\n")},
      });
}

// Same demands as for stop_hook_active, for the echo commune guard. Its position is tested as
// well: a sentinel already rewritten shows that the guard ran after the write, even though nothing
// was enqueued.
UNIT_TEST(kiv_echo_commune_guard_skips_emission_verdicts) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  check_rows(
      "kiv_echo_commune_guard_skips_emission",
      {
          {"correct hook", quiet_hook(), passes()},
          {"guard ignored", emitting_hook(kPerch, block),
           fails_equal("guard must skip spool enqueue", "1", "0")},
          {"guard checked after the sentinel write", quiet_hook().write_sentinel(kNewSentinel),
           fails_equal("guard runs BEFORE mismatch check + sentinel write \u2014 sentinel must be "
                       "unchanged",
                       kOldQuoted, kNewQuoted)},
          {"hook exits 1", quiet_hook().exit_with(1),
           fails("assertion failed: output.status.success()")},
          {"stdout written", with_stdout(quiet_hook(), "echo commune already running\n"),
           fails("guard must produce no stdout; got: echo commune already running\n")},
      });
}

// ---------------------------------------------------------------------------
// version-remind

UNIT_TEST(version_remind_rollback_round_trip_verdicts) {
  // These plans start from a bare Plan() rather than a hook, since version-remind is a command
  // with its version as an argument. Correct behaviour writes the older version over the newer
  // one.
  Plan correct;
  correct.write_sentinel(sentinel_for("1.10.9"));
  // Extra members pass but a space after the colon does not, so the case searches for the version
  // member as exact text instead of parsing the JSON. A command that does nothing leaves 1.10.10
  // in place, and the report quotes it.
  check_rows("version_remind_rollback_round_trip",
             {
                 {"correct command", correct, passes()},
                 {"sentinel with extra members",
                  Plan().write_sentinel(R"({"version":"1.10.9","recorded_by":"version-remind"})"),
                  passes()},
                 {"rollback refused",
                  Plan().print(Stream::err, "kiv: 1.10.9 is older than 1.10.10\n").exit_with(1),
                  fails("exit non-zero: exit status: 1")},
                 {"killed by SIGKILL", Plan().die_by(SIGKILL),
                  fails("exit non-zero: signal: 9 (SIGKILL)")},
                 {"space after the colon", Plan().write_sentinel(R"({"version": "1.10.9"})"),
                  fails(R"(sentinel rolled back to 1.10.9; got: {"version": "1.10.9"})")},
                 {"newer version kept silently", Plan(),
                  fails("sentinel rolled back to 1.10.9; got: " + kNewSentinel)},
                 {"sentinel deleted", Plan().remove(sentinel_file()), fails("sentinel must exist")},
             });
}

// Demands a status other than 0 and something on stderr. Statuses 1 and 2 both pass, and so does a
// lone line feed, so stderr is tested for being empty without trimming it.
UNIT_TEST(version_remind_missing_arg_exits_nonzero_verdicts) {
  const std::string status_message =
      "missing positional argument must make version-remind exit non-zero (argument parser "
      "error); got exit status: 0";
  const std::string stderr_message =
      "argument parser must write usage or an error to stderr when the version argument is "
      "missing; stderr was empty";
  // Exiting 0 in silence breaks both rules and expects the status report, so the status is judged
  // first. Usage printed on stdout does not count, as the stderr report shows.
  check_rows(
      "version_remind_missing_arg_exits_nonzero",
      {
          {"correct command",
           Plan()
               .print(Stream::err, "version is required\nUsage: kiv version-remind VERSION\n")
               .exit_with(2),
           passes()},
          {"a lone line break on stderr", Plan().print(Stream::err, "\n").exit_with(1), passes()},
          {"exits 0 silently", Plan(), fails(status_message)},
          {"exits 0 with usage", Plan().print(Stream::err, "Usage: kiv version-remind VERSION\n"),
           fails(status_message)},
          {"exits 2 silently", Plan().exit_with(2), fails(stderr_message)},
          {"usage on stdout",
           Plan().print(Stream::out, "Usage: kiv version-remind VERSION\n").exit_with(2),
           fails(stderr_message)},
      });
}

// Here the status must be exactly 1, stderr must name semver, and no sentinel may appear.
UNIT_TEST(version_remind_non_semver_exits_1_verdicts) {
  const std::string refusal = "kiv: 'not-a-version' is not a valid semver version\n";
  // The stderr text is part of the message in front of the compared values, so it depends on the
  // row: the refusal where it was printed, and nothing after `stderr=` for the command that
  // accepts the argument.
  const auto exit_message = [](std::string_view stderr_text) {
    return fmt::format("non-semver arg must exit 1; stderr={}", stderr_text);
  };
  // A death by signal has no exit code and is compared as -1. `SemVer` passes, so the word is
  // matched without regard to case. The command that accepts the argument also writes a sentinel,
  // but the status is reported first. An empty sentinel fails as well, so the case tests whether
  // the file exists, not what it holds.
  check_rows("version_remind_non_semver_exits_1",
             {
                 {"correct command", Plan().print(Stream::err, refusal).exit_with(1), passes()},
                 {"SemVer in mixed case",
                  Plan().print(Stream::err, "Not a SemVer: x\n").exit_with(1), passes()},
                 {"exits 2", Plan().print(Stream::err, refusal).exit_with(2),
                  fails_equal(exit_message(refusal), "2", "1")},
                 {"accepts the non-version", Plan().write_sentinel(sentinel_for("not-a-version")),
                  fails_equal(exit_message(""), "0", "1")},
                 {"killed by SIGTERM", Plan().print(Stream::err, refusal).die_by(SIGTERM),
                  fails_equal(exit_message(refusal), "-1", "1")},
                 {"semver not named",
                  Plan().print(Stream::err, "invalid version: not-a-version\n").exit_with(1),
                  fails("stderr must mention `semver`; got: invalid version: not-a-version\n")},
                 {"sentinel written before validating",
                  Plan()
                      .write_sentinel(sentinel_for("not-a-version"))
                      .print(Stream::err, refusal)
                      .exit_with(1),
                  fails("sentinel must not be written on validation failure")},
                 {"empty sentinel created",
                  Plan().write_sentinel("").print(Stream::err, refusal).exit_with(1),
                  fails("sentinel must not be written on validation failure")},
             });
}

}  // namespace
