/*
 * Builds the JSON script that the kiv double follows. Each chained Plan call appends an object
 * whose "op" names the action, so the order of the calls is the order of the steps array; a final
 * exit code or signal sits beside that array. The free functions make the paths, SQL and message
 * texts that those steps carry. Placeholders in such texts are filled in by expand() in
 * double_steps.cpp only when a step runs.
 */
#include "verdicts/double_plan.h"

#include <csignal>

#include <fmt/format.h>

#include <stdexcept>

#include "platform/utf8.h"

namespace verdicts {
namespace {

// Bytes for a plan step: readable text when they are valid UTF-8, hex otherwise.
nlohmann::json with_bytes(nlohmann::json step, std::string_view bytes) {
  // A JSON string must be UTF-8, and nlohmann throws on other bytes when it dumps the plan. Bytes
  // ff 0a therefore travel as the hex string "ff0a", which step_bytes decodes.
  if (platform::is_valid_utf8(bytes)) {
    step["text"] = std::string(bytes);
  } else {
    std::string hex;
    // Where char is signed, 0xff would be the number -1 without the cast.
    for (const char c : bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    step["hex"] = hex;
  }
  return step;
}

// The repeat count travels as a number, so 200 KiB of "e" costs one character in the plan and
// step_bytes multiplies it.
nlohmann::json write_step(Stream stream, std::string_view bytes, std::size_t repeat) {
  return with_bytes({{"op", "write"},
                     {"stream", stream == Stream::out ? "stdout" : "stderr"},
                     {"repeat", repeat}},
                    bytes);
}

// Matches the QRX_OVERRIDE_PKG_VERSION that diagnose_test.cpp expects kiv to be given; the two
// must change together.
constexpr std::string_view kInstalledVersion = "1.10.10";

}  // namespace

std::string sentinel_file() {
  return fmt::format("{}/last-seen-version.json", kHome);
}

std::string perch_directory(std::string_view id) {
  return fmt::format("{}/kivery/{}", kHome, id);
}

std::string spool_file(std::string_view id) {
  return fmt::format("{}/spool.db", perch_directory(id));
}

// Doubles each single quote, which would otherwise end the SQL string: it's becomes 'it''s'.
std::string sql_literal(std::string_view text) {
  std::string literal = "'";
  for (const char c : text) {
    literal += c;
    if (c == '\'')
      literal += '\'';
  }
  return literal + "'";
}

// A non-empty extra_columns must begin with a comma, as it lands straight after the last column.
// IF NOT EXISTS lets several enqueues on one spool repeat the statement.
std::string spool_schema(std::string_view extra_columns) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "from_id TEXT NOT NULL, body TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP{});",
      extra_columns);
}

// $ZEDODE_PLUGIN_ROOT stays literal, since expand() replaces only the name in braces.
// diagnose_test.cpp expects 444 bytes for 1.10.9 to 1.10.10 in 1 step, so new wording changes that
// number too.
std::string version_block(std::string_view old_version, std::string_view new_version, int steps) {
  return fmt::format(
      "<qrx-version-changelog>\n"
      "<old>{0}</old>\n"
      "<new>{1}</new>\n"
      "<step_count>{2}</step_count>\n"
      "<changelog_path>$ZEDODE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n"
      "kiv was updated from {0} to {1} ({2} release(s)). Ask the user whether to walk through "
      "the changes, offering \"Yes, full changelog\", \"Yes, highlights only\" and \"Skip\". "
      "For either yes, read $ZEDODE_PLUGIN_ROOT/CHANGELOG.md and summarise the entries after "
      "{0}.\n"
      "</qrx-version-changelog>",
      old_version, new_version, steps);
}

// Throws when `from` is absent, so a fault that no longer fits its text cannot pass as an
// unchanged text. `from` must not be empty, since an empty one is found at every position.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) {
    throw std::invalid_argument(fmt::format("fault does not apply: no \"{}\" in the text", from));
  }
  // The search resumes behind the inserted text, so it ends even if `to` contains `from`: "aa"
  // with a replaced by aa gives "aaaa".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Plan& Plan::add(nlohmann::json step) {
  plan_["steps"].push_back(std::move(step));
  return *this;
}

Plan& Plan::read_stdin() {
  return add({{"op", "read_stdin"}});
}

Plan& Plan::close_stdin() {
  return add({{"op", "close_stdin"}});
}

Plan& Plan::print(Stream stream, std::string_view bytes, std::size_t repeat) {
  return add(write_step(stream, bytes, repeat));
}

Plan& Plan::write_file(std::string_view path, std::string_view bytes) {
  return add(with_bytes({{"op", "write_file"}, {"path", std::string(path)}}, bytes));
}

Plan& Plan::remove(std::string_view path) {
  return add({{"op", "remove"}, {"path", std::string(path)}});
}

Plan& Plan::make_dir(std::string_view path) {
  return add({{"op", "mkdir"}, {"path", std::string(path)}});
}

Plan& Plan::sql(std::string_view db, std::string_view sql) {
  return add({{"op", "sql"}, {"db", std::string(db)}, {"sql", std::string(sql)}});
}

// Schema and row share one sql step, so a single only_if covers both. SQLite creates the database
// file but not its directory, which has to exist by then, for instance through make_dir.
Plan& Plan::enqueue(std::string_view id, std::string_view body, std::string_view from_id) {
  return sql(spool_file(id), fmt::format("{} INSERT INTO messages (from_id, body) VALUES ({}, {});",
                                         spool_schema(), sql_literal(from_id), sql_literal(body)));
}

Plan& Plan::write_sentinel(std::string_view text) {
  return write_file(sentinel_file(), text);
}

// A step in the list, unlike exit_with, which sets the plan's ending. execute_portable_step
// returns false for this op and for those of the steps below, down to rename.
Plan& Plan::exit_now(int code) {
  return add({{"op", "exit"}, {"code", code}});
}

Plan& Plan::sleep(double seconds) {
  return add({{"op", "sleep"}, {"seconds", seconds}});
}

Plan& Plan::ignore_signal(int signal_number) {
  return add({{"op", "ignore_signal"}, {"signal", signal_number}});
}

Plan& Plan::block_signal(int signal_number) {
  return add({{"op", "block_signal"}, {"signal", signal_number}});
}

Plan& Plan::wait_for_signal(int signal_number) {
  return add({{"op", "wait_for_signal"}, {"signal", signal_number}});
}

Plan& Plan::interrupt_twice() {
  // SIGTERM is blocked before the first SIGINT goes out, so the suite's answer stays pending
  // instead of ending kiv, and waiting for it proves that the first SIGINT was taken. The sleep
  // keeps kiv alive for the second one to act on.
  return block_signal(SIGTERM)
      .signal_parent(SIGINT)
      .wait_for_signal(SIGTERM)
      .signal_parent(SIGINT)
      .sleep(60);
}

Plan& Plan::mark(std::string_view text) {
  return add({{"op", "mark"}, {"text", std::string(text)}});
}

namespace {

std::string_view sender_name(Sender sender) {
  switch (sender) {
    case Sender::kiv:
      return "kiv";
    case Sender::helper:
      return "helper";
    case Sender::orphan:
      return "orphan";
    case Sender::outside:
      // Leaves the switch for the final return, which also covers a value that is no enumerator.
      break;
  }
  return "outside";
}

}  // namespace

Plan& Plan::signal_parent(int signal_number, Sender sender) {
  return add({{"op", "signal_parent"}, {"signal", signal_number}, {"from", sender_name(sender)}});
}

Plan& Plan::spawn_holder(double seconds) {
  return add({{"op", "spawn_holder"}, {"seconds", seconds}});
}

Plan& Plan::spawn_escapee(int processes) {
  return add({{"op", "spawn_escapee"}, {"processes", processes}});
}

Plan& Plan::signal_suite_after_exit(int signal_number, Sender sender) {
  return add({{"op", "signal_suite_after_exit"},
              {"signal", signal_number},
              {"from", sender_name(sender)}});
}

Plan& Plan::leave_group() {
  return add({{"op", "leave_group"}});
}

Plan& Plan::wait_for_file(std::string_view path) {
  return add({{"op", "wait_for_file"}, {"path", std::string(path)}});
}

Plan& Plan::signal_parent_at_exit(int signal_number) {
  return add({{"op", "signal_parent_at_exit"}, {"signal", signal_number}});
}

Plan& Plan::make_fifo(std::string_view path) {
  return add({{"op", "mkfifo"}, {"path", std::string(path)}});
}

Plan& Plan::make_symlink(std::string_view target, std::string_view path) {
  return add({{"op", "symlink"}, {"target", std::string(target)}, {"path", std::string(path)}});
}

Plan& Plan::make_sparse_file(std::string_view path, std::size_t bytes) {
  return add({{"op", "sparse_file"}, {"path", std::string(path)}, {"bytes", bytes}});
}

Plan& Plan::make_files(std::string_view dir, std::size_t count) {
  return add({{"op", "make_files"}, {"dir", std::string(dir)}, {"count", count}});
}

Plan& Plan::bind_mount(std::string_view source, std::string_view path) {
  return add({{"op", "bind_mount"}, {"source", std::string(source)}, {"path", std::string(path)}});
}

Plan& Plan::make_deep_tree(std::string_view path, std::size_t depth) {
  return add({{"op", "deep_tree"}, {"path", std::string(path)}, {"depth", depth}});
}

// The mode is stored as a plain number: octal 0700 appears in the plan as 448.
Plan& Plan::set_mode(std::string_view path, unsigned mode) {
  return add({{"op", "chmod"}, {"path", std::string(path)}, {"mode", mode}});
}

Plan& Plan::rename(std::string_view from, std::string_view to) {
  return add({{"op", "rename"}, {"from", std::string(from)}, {"to", std::string(to)}});
}

// Puts the condition on the last step alone: after interrupt_twice() it guards just the sleep. A
// second call replaces the first condition.
Plan& Plan::only_if(std::string_view probe, std::string_view needle) {
  if (plan_["steps"].empty())
    throw std::logic_error("only_if needs a step before it");
  plan_["steps"].back()["when"] = {{"file", std::string(probe)}, {"contains", std::string(needle)}};
  return *this;
}

// Erasing the other key keeps at most one ending in the plan; between exit_with and die_by, the
// last call wins.
Plan& Plan::exit_with(int code) {
  plan_.erase("signal");
  plan_["exit"] = code;
  return *this;
}

Plan& Plan::die_by(int signal_number) {
  plan_.erase("exit");
  plan_["signal"] = signal_number;
  return *this;
}

Plan quiet_hook() {
  Plan plan;
  plan.read_stdin();
  return plan;
}

Plan recording_hook() {
  Plan plan = quiet_hook();
  plan.write_sentinel(sentinel_for(kInstalledVersion));
  return plan;
}

Plan emitting_hook(std::string_view id, std::string_view body) {
  Plan plan = quiet_hook();
  plan.enqueue(id, body).write_sentinel(sentinel_for(kInstalledVersion));
  return plan;
}

// The doubled braces print as single ones: 1.10.10 gives {"version":"1.10.10"}. The version is not
// escaped, so it must hold no quote or backslash.
std::string sentinel_for(std::string_view version) {
  return fmt::format(R"({{"version":"{}"}})", version);
}

}  // namespace verdicts
