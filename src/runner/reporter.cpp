#include "runner/reporter.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "json/object.h"
#include "platform/interrupt.h"
#include "platform/utf8.h"

namespace runner {
namespace {

// ANSI colours for the pretty format; empty when colour is off.
struct Palette {
  // These view string literals, which live as long as the program, so a Palette can be copied
  // freely.
  std::string_view green, red, yellow, reset;
};

Palette palette_for(Colour colour) {
  if (colour == Colour::off)
    return {};
  return {"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[0m"};
}

// The pretty format shouts what went wrong.
std::string pretty_word(Outcome outcome) {
  std::string word(to_string(outcome));
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  if (outcome == Outcome::failed || outcome == Outcome::interrupted)
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word;
}

// `text` followed by a line feed unless it is empty or already ends with one.
std::string as_lines(const std::string& text) {
  // An empty text stays empty, so a missing part adds no blank line to a report joined from
  // several.
  return text.empty() || text.back() == '\n' ? text : text + '\n';
}

// True for a C1 control character encoded at `at` (U+0080 to U+009F):
// some terminals act on these as they do on ESC sequences.
bool is_c1_control(std::string_view text, std::size_t at) {
  // In UTF-8 these characters are 0xC2 followed by 0x80 to 0x9F, so U+009B is C2 9B. The casts
  // matter where plain char is signed, and the size test keeps a final 0xC2 from reading past the
  // end.
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// What passing cases wrote for the user would otherwise be lost with their
// captured output.
void write_notes(std::ostream& out, const RunSummary& summary) {
  if (summary.notes.empty())
    return;
  out << "\nnotes:\n";
  for (const auto& passed : summary.notes) {
    out << "\n---- " << passed.name << " ----\n";
    out << terminal_safe(as_lines(passed.user_notes));
  }
}

void write_flaky(std::ostream& out, const RunSummary& summary) {
  if (summary.flaky.empty())
    return;
  out << "\nflaky:\n";
  for (const auto& flaky : summary.flaky) {
    out << fmt::format("    {} (passed {} of {} runs)\n", flaky.name, flaky.passed, flaky.runs);
  }
}

// A run passes when every case that ran passed and the selection was allowed
// to be empty.
bool run_passed(const RunSummary& summary) {
  // Ignored cases do not count against the run, and interrupted ones need no test of their own
  // because the stop signal already fails it.
  return summary.failed == 0 && summary.stop_signal == 0 && !summary.nothing_matched_fails;
}

// After the last full report of a case, how many more of its failures were
// only counted.
void write_counted(std::ostream& out, const RunSummary& summary, const std::string& name) {
  // With a limit of 3, a case that failed five times has three full reports and an entry of 2
  // here, printed as "failed 2 more times".
  const auto counted = summary.counted_failures.find(name);
  if (counted == summary.counted_failures.end())
    return;
  out << fmt::format(
      "\n---- {} ----\n… failed {} more time{} (only the first {} failures of a case are "
      "reported in full)\n",
      name, counted->second, counted->second == 1 ? "" : "s", kFullReportsPerCase);
}

void write_failures(std::ostream& out, const RunSummary& summary) {
  out << "\nfailures:\n";
  const auto& failures = summary.failures;
  for (std::size_t at = 0; at < failures.size(); ++at) {
    out << "\n---- " << failures[at].name << " ----\n";
    out << terminal_safe(failures[at].full_report()) << '\n';
    // Relies on failures being sorted by name: the last report of a case is the one before a
    // different name or the end. The end is tested first so that failures[at + 1] is not read out
    // of range.
    if (at + 1 == failures.size() || failures[at + 1].name != failures[at].name)
      write_counted(out, summary, failures[at].name);
  }
}

// Shared by pretty and terse: the failure details and the closing lines. The
// last line starts "N passed, N failed, N skipped" so any tool can read it.
// Whatever a case captured comes from programs it ran, so it is made safe
// for a terminal first.
void write_closing(std::ostream& out, const RunSummary& summary, const Palette& colours) {
  write_notes(out, summary);
  if (!summary.failures.empty()) {
    write_failures(out, summary);
    // Lists the names once more without their reports; a case with several full reports appears
    // once for each.
    out << "\nfailures:\n";
    for (const auto& failure : summary.failures) out << "    " << failure.name << '\n';
  }
  write_flaky(out, summary);
  const bool ok = run_passed(summary);
  // A stop signal outranks failures in the wording. The colour follows ok, which is false after a
  // signal, so that verdict is red too.
  const std::string verdict = summary.stop_signal != 0
                                  ? "INTERRUPTED by " + platform::signal_name(summary.stop_signal)
                              : ok ? "ok"
                                   : "FAILED";
  out << fmt::format("\ntest result: {}{}{}. {} ignored; {} filtered out; finished in {:.2f}s\n",
                     ok ? colours.green : colours.red, verdict, colours.reset, summary.ignored,
                     summary.filtered_out, summary.seconds);
  out << fmt::format("{} passed, {} failed, {} skipped", summary.passed, summary.failed,
                     summary.ignored);
  // The signal is tested first, so an interrupted run gives both counts even if a failure had also
  // stopped it. A run that went to its end adds neither.
  if (summary.stop_signal != 0)
    out << fmt::format(", {} interrupted, {} not run", summary.interrupted, summary.not_run);
  else if (summary.stopped_after_failure)
    out << fmt::format(", {} not run", summary.not_run);
  out << '\n';
  out.flush();
}

class PrettyReporter : public Reporter {
 public:
  explicit PrettyReporter(Terminal terminal)
      : out_(*terminal.out),
        colours_(palette_for(terminal.colour)),
        interactive_(terminal.interactive) {}

  void suite_started(const RunStart& start) override {
    // Kept for the second number of prefixes such as [3/12] in case_finished.
    total_ = start.count;
    out_ << fmt::format("\nrunning {} test{}\n", start.count, start.count == 1 ? "" : "s");
    out_.flush();
  }
  void case_finished(const CaseReport& report) override {
    // A case that never started prints no line and leaves done_ alone, so the counter of a stopped
    // run can end below total_. Ignored cases do advance it, as they are part of the count.
    if (report.outcome == Outcome::not_run)
      return;
    ++done_;
    const std::string_view colour = report.outcome == Outcome::passed    ? colours_.green
                                    : report.outcome == Outcome::ignored ? colours_.yellow
                                                                         : colours_.red;
    if (interactive_)
      out_ << fmt::format("[{}/{}] ", done_, total_);
    out_ << fmt::format("test {} ... {}{}{}", report.name, colour, pretty_word(report.outcome),
                        colours_.reset);
    // The message is the reason for the skip; a case that was merely marked ignored has none, and
    // its line ends after the word.
    if (report.outcome == Outcome::ignored && !report.failure.message.empty())
      out_ << ", " << terminal_safe(report.failure.message);
    if (interactive_ && report.outcome != Outcome::ignored) {
      out_ << fmt::format(" ({:.2f}s)", report.seconds);
    }
    out_ << '\n';
    out_.flush();
  }
  void case_slow(std::string_view name, double seconds) override {
    out_ << fmt::format("{}warning{}: test {} has been running for over {:.0f} seconds\n",
                        colours_.yellow, colours_.reset, name, seconds);
    out_.flush();
  }
  void suite_finished(const RunSummary& summary) override {
    write_closing(out_, summary, colours_);
  }

 private:
  std::ostream& out_;
  Palette colours_;
  bool interactive_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
};

// Prints a row of marks, one per case, then the same closing report as the pretty format. It
// ignores the terminal's colour and interactive settings and passes an empty palette.
class TerseReporter : public Reporter {
 public:
  explicit TerseReporter(Terminal terminal) : out_(*terminal.out) {}
  void suite_started(const RunStart& start) override {
    out_ << fmt::format("\nrunning {} test{}\n", start.count, start.count == 1 ? "" : "s");
  }
  void case_finished(const CaseReport& report) override {
    if (report.outcome == Outcome::not_run)
      return;
    // One mark per case: a dot for a pass, else the pretty word's initial.
    out_ << (report.outcome == Outcome::passed ? '.' : pretty_word(report.outcome).front());
    out_.flush();
  }
  void case_slow(std::string_view name, double seconds) override {
    // The leading line feed breaks off the row of marks so that the warning gets a line of its
    // own; later marks continue below it.
    out_ << fmt::format("\nwarning: test {} has been running for over {:.0f} seconds\n", name,
                        seconds);
  }
  void suite_finished(const RunSummary& summary) override {
    // Ends the row of marks before the closing report.
    out_ << '\n';
    write_closing(out_, summary, {});
  }

 private:
  std::ostream& out_;
};

// One compact JSON object per line. Captured output may hold any bytes a
// child printed; invalid UTF-8 is replaced rather than aborting the report.
class JsonReporter : public Reporter {
 public:
  explicit JsonReporter(Terminal terminal) : out_(*terminal.out) {}
  void suite_started(const RunStart& start) override {
    json::Object event;
    event.set("type", "suite").set("event", "started").set("test_count", start.count);
    for (const auto& [key, text] : start.facts) event.set(key, text);
    emit(event);
  }
  void case_started(std::string_view name) override {
    emit(json::Object().set("type", "test").set("event", "started").set("name", name));
  }
  void case_finished(const CaseReport& report) override {
    json::Object event;
    event.set("type", "test").set("name", report.name).set("event", to_string(report.outcome));
    if (report.outcome == Outcome::not_run) {
      emit(event);
      return;
    }
    event.set("exec_time", report.seconds);
    if (report.outcome == Outcome::ignored && !report.failure.message.empty())
      event.set("message", report.failure.message);
    if (report.outcome == Outcome::failed || report.outcome == Outcome::interrupted)
      add_failure(event, report);
    else if (report.outcome == Outcome::passed && !report.user_notes.empty())
      event.set("notes", report.user_notes);
    emit(event);
  }
  void case_slow(std::string_view name, double seconds) override {
    emit(json::Object()
             .set("type", "test")
             .set("event", "timeout")
             .set("name", name)
             .set("exec_time", seconds));
  }
  void suite_finished(const RunSummary& summary) override {
    json::Object event;
    event.set("type", "suite")
        .set("event", summary.stop_signal != 0 ? "interrupted"
                      : run_passed(summary)    ? "ok"
                                               : "failed")
        .set("passed", summary.passed)
        .set("failed", summary.failed)
        .set("ignored", summary.ignored)
        .set("filtered_out", summary.filtered_out)
        .set("exec_time", summary.seconds);
    if (summary.stop_signal != 0) {
      event.set("interrupted", summary.interrupted)
          .set("not_run", summary.not_run)
          .set("signal", platform::signal_name(summary.stop_signal));
    } else if (summary.stopped_after_failure) {
      event.set("not_run", summary.not_run);
    }
    if (!summary.counted_failures.empty()) {
      std::vector<json::Object> counted;
      for (const auto& [name, count] : summary.counted_failures)
        counted.emplace_back().set("name", name).set("count", count);
      event.set("counted_failures", counted);
    }
    if (!summary.flaky.empty()) {
      std::vector<json::Object> flaky;
      for (const auto& each : summary.flaky) {
        flaky.emplace_back()
            .set("name", each.name)
            .set("passed", each.passed)
            .set("runs", each.runs);
      }
      event.set("flaky", flaky);
    }
    emit(event);
  }

 private:
  // The whole report as `stdout`, then where the failed check is, so that
  // tools need not read it out of the text.
  static void add_failure(json::Object& event, const CaseReport& report) {
    event.set("stdout", report.full_report());
    if (!report.failure.file.empty())
      event.set("file", report.failure.file).set("line", report.failure.line);
  }

  void emit(const json::Object& event) {
    out_ << event.text(json::InvalidUtf8::replace) << '\n';
    out_.flush();
  }
  std::ostream& out_;
};

}  // namespace

std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::passed:
      return "ok";
    case Outcome::failed:
      return "failed";
    case Outcome::ignored:
      return "ignored";
    case Outcome::interrupted:
      return "interrupted";
    case Outcome::not_run:
      return "not_run";
  }
  // Reached only by a value that is no enumerator. The switch has no default label, so compilers
  // can warn when a new outcome is left out.
  return "?";
}

std::string counted_failure_report() {
  return fmt::format(
      "failed again (only the first {} failures of a case are reported in full; the closing "
      "report counts the rest)",
      kFullReportsPerCase);
}

std::string CaseFailure::text() const {
  std::string text = message;
  if (values) {
    // Both sides are shown even when long: the difference is what the reader needs.
    text += fmt::format("\n  left: {}\n right: {}", values->left, values->right);
  }
  if (!file.empty())
    text += fmt::format("\n  at {}:{}", file, line);
  return text;
}

std::string CaseReport::full_report() const {
  // as_lines makes the failure text start on its own line even when the captured text stopped in
  // mid-line. user_notes is not added, as captured already holds it.
  return as_lines(captured) + as_lines(diagnosis) + failure.text();
}

// Stable without std::stable_sort: libstdc++ 12 builds that on the
// deprecated std::get_temporary_buffer, which clang 18 and later report even
// from inside the library's own headers. Equal names keep their order by
// their position.
std::vector<CaseReport> sorted_by_name(std::vector<CaseReport> reports) {
  std::vector<std::size_t> order(reports.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&reports](std::size_t a, std::size_t b) {
    return std::tie(reports[a].name, a) < std::tie(reports[b].name, b);
  });
  std::vector<CaseReport> sorted;
  sorted.reserve(reports.size());
  for (const std::size_t at : order) sorted.push_back(std::move(reports[at]));
  return sorted;
}

std::string terminal_safe(std::string_view bytes) {
  // Decoding first leaves valid UTF-8, so the loop can go byte by byte: the bytes of multi-byte
  // characters are 0x80 or above and never look like C0 controls or DEL.
  const std::string text = platform::decode_utf8_lossy(bytes);
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
      safe += fmt::format("\\u{{{:x}}}", byte);
    } else if (is_c1_control(text, at)) {
      safe += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++at]));
    } else {
      safe += text[at];
    }
  }
  return safe;
}

// The reporters' constructors dereference terminal.out, so it must not be null.
std::unique_ptr<Reporter> make_reporter(OutputFormat format, Terminal terminal) {
  switch (format) {
    case OutputFormat::pretty:
      return std::make_unique<PrettyReporter>(terminal);
    case OutputFormat::terse:
      return std::make_unique<TerseReporter>(terminal);
    case OutputFormat::json:
      return std::make_unique<JsonReporter>(terminal);
  }
  // Reached only when format holds a value that is no enumerator; the caller then gets a null
  // pointer.
  return nullptr;
}

// Reporters run one after another in the order they were added, so an exception from one keeps the
// event from those behind it. The other events work the same way.
void ReporterList::suite_started(const RunStart& start) {
  for (auto& r : reporters_) r->suite_started(start);
}
void ReporterList::case_started(std::string_view name) {
  for (auto& r : reporters_) r->case_started(name);
}
void ReporterList::case_finished(const CaseReport& report) {
  for (auto& r : reporters_) r->case_finished(report);
}
void ReporterList::case_slow(std::string_view name, double seconds) {
  for (auto& r : reporters_) r->case_slow(name, seconds);
}
void ReporterList::suite_finished(const RunSummary& summary) {
  for (auto& r : reporters_) r->suite_finished(summary);
}

}  // namespace runner
