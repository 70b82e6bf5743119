#include "support/run_account.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/entry_status.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/utf8.h"
#include "runner/check.h"
#include "support/captured_output.h"
#include "support/test_home.h"
#include "support/text.h"
#include "testkit/kiv_home.h"

namespace support {
namespace {

// Rows shown per spool; a kiv that floods its spool is summed up after them.
constexpr int kShownRows = 20;
// Entries of the home listing, and spools, shown; a kiv that floods its home
// is summed up after them, so that a report stays readable and bounded.
constexpr std::size_t kShownEntries = 300;
constexpr std::size_t kShownSpools = 20;
// How far the listing walks a home, so that a tree of any depth or size
// costs bounded time and memory; what lies beyond is said, not listed.
constexpr std::size_t kListedDepth = 32;
constexpr std::size_t kWalkedEntries = 200'000;

// The variables a case's EnvGuard sets in this process, which kiv inherits
// unless the command sets them itself.
constexpr std::string_view kGuardedVariables[] = {"QRX_HOME", "ZEDODE_PLUGIN_ROOT",
                                                  "QRX_OVERRIDE_PKG_VERSION"};

std::string shown(std::string_view bytes) {
  return runner::elided(platform::decode_utf8_lossy(bytes));
}

// A name or path from the home as one line of the listing shows it: with a
// line feed or any control character escaped, one line per entry whatever
// the name.
std::string shown_name(std::string_view bytes) {
  return display_text(bytes);
}

// The most bytes of a BLOB shown, as hex.
constexpr std::size_t kShownBlobBytes = 64;

// A spool value as what it is: text quoted, a number as it is, a BLOB as its
// bytes in hex (the first 64), NULL as NULL.
std::string shown_value(const platform::SqliteValue& value) {
  switch (value.type) {
    case platform::SqliteType::text:
      return runner::quoted(value.bytes);
    case platform::SqliteType::integer:
    case platform::SqliteType::real:
      return value.bytes;
    case platform::SqliteType::blob: {
      std::string hex;
      for (std::size_t at = 0; at < value.bytes.size() && at < kShownBlobBytes; ++at)
        hex += fmt::format("{:02x}", static_cast<unsigned char>(value.bytes[at]));
      return fmt::format("BLOB of {} bytes x'{}'{}", value.bytes.size(), hex,
                         value.bytes.size() > kShownBlobBytes ? "\u2026" : "");
    }
    case platform::SqliteType::null:
      break;
  }
  return "NULL";
}

// `text` as an indented block of lines under a heading line.
std::string block(std::string_view heading, std::string_view text, std::string_view indent) {
  std::string out = fmt::format("{}{}:\n", indent, heading);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += fmt::format("{}  {}\n", indent, text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string describe_stream(std::string_view name, const std::string& bytes,
                            std::string_view indent) {
  if (bytes.empty())
    return fmt::format("{}{}: (empty)\n", indent, name);
  return block(fmt::format("{} ({} bytes)", name, bytes.size()), shown(bytes), indent);
}

std::string describe_environment(const KivCommand& command, std::string_view indent) {
  std::string set;
  std::string removed;
  for (const auto& [name, value] : command.changes()) {
    if (value)
      set += fmt::format(" {}={}", name, shown_name(*value));
    else
      removed += " " + name;
  }
  std::string inherited;
  for (const std::string_view name : kGuardedVariables) {
    if (command.changes().contains(name))
      continue;
    const auto value = platform::get_env(std::string(name));
    inherited +=
        value ? fmt::format(" {}={}", name, shown_name(*value)) : fmt::format(" {} unset", name);
  }
  return fmt::format(
      "{0}environment set:{1}\n{0}environment removed:{2}\n{0}inherited from the "
      "case:{3}\n",
      indent, set.empty() ? " (none)" : set, removed.empty() ? " (none)" : removed,
      inherited.empty() ? " (none)" : inherited);
}

// One line of the home listing for `entry`, or none for the home itself.
std::string describe_entry(const std::filesystem::path& home, const std::filesystem::path& path) {
  // '/' between the names on every system, as after a directory's name.
  const std::string relative = shown_name(path.lexically_relative(home).generic_string());
  const platform::EntryStatus info = platform::entry_status(path);
  if (info.error)
    return fmt::format("{}  (gone: {})", relative, info.error.message());
  if (info.kind == platform::EntryKind::directory)
    return relative + "/";
  if (info.kind == platform::EntryKind::symlink) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path, error);
    std::error_code target_error;
    const bool dangling = !std::filesystem::exists(std::filesystem::status(path, target_error));
    return fmt::format("{} -> {}{}", relative, error ? "?" : shown_name(target.string()),
                       dangling ? " (dangling)" : "");
  }
  if (info.kind == platform::EntryKind::regular)
    return fmt::format("{}  {} bytes", relative, info.size);
  return fmt::format("{}  (not a regular file: mode {:o})", relative, info.type_bits);
}

// The smallest `limit` paths (in path order) of those added, and how many
// were added in all.
class FirstPaths {
 public:
  explicit FirstPaths(std::size_t limit) : limit_(limit) {}
  void add(const std::filesystem::path& path) {
    ++count_;
    if (kept_.size() == limit_ && !(path < *kept_.rbegin()))
      return;
    kept_.insert(path);
    if (kept_.size() > limit_)
      kept_.erase(std::prev(kept_.end()));
  }
  const std::set<std::filesystem::path>& kept() const { return kept_; }
  std::size_t count() const { return count_; }

 private:
  std::size_t limit_;
  std::set<std::filesystem::path> kept_;
  std::size_t count_ = 0;
};

// What a walk of a home found, within kListedDepth and kWalkedEntries.
struct HomeWalk {
  FirstPaths entries{kShownEntries};
  FirstPaths spools{kShownSpools};
  std::size_t not_entered = 0;  // directories at the depth limit
  std::size_t unreadable = 0;   // directories that could not be read
  bool stopped = false;         // kWalkedEntries reached
};

// Walks `home` without following links, one directory open at a time.
HomeWalk walk_home(const std::filesystem::path& home) {
  HomeWalk walk;
  std::vector<std::pair<std::filesystem::path, std::size_t>> pending{{home, 0}};
  while (!pending.empty() && !walk.stopped) {
    const auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
      if (walk.entries.count() == kWalkedEntries) {
        walk.stopped = true;
        break;
      }
      const std::filesystem::path& path = it->path();
      walk.entries.add(path);
      if (path.filename() == testkit::kSpoolFile)
        walk.spools.add(path);
      std::error_code kind_error;
      if (it->symlink_status(kind_error).type() != std::filesystem::file_type::directory)
        continue;
      if (depth + 1 < kListedDepth)
        pending.emplace_back(path, depth + 1);
      else
        ++walk.not_entered;
    }
    if (error)
      ++walk.unreadable;
  }
  return walk;
}

std::string directories(std::size_t count) {
  return fmt::format("{} director{}", count, count == 1 ? "y" : "ies");
}

bool is_plain_file(const std::filesystem::path& path) {
  return platform::entry_status(path).kind == platform::EntryKind::regular;
}

std::string describe_sentinel(const std::filesystem::path& home, std::string_view indent) {
  if (!is_plain_file(home / testkit::kSentinelFile))
    return fmt::format("{}sentinel: (no regular file)\n", indent);
  try {
    const auto text =
        platform::read_regular_file_below(home, testkit::kSentinelFile, kHomeFileLimit);
    if (!text)
      return fmt::format("{}sentinel: (unreadable)\n", indent);
    return fmt::format("{}sentinel: {}\n", indent, runner::quoted(*text));
  } catch (const std::exception& refused) {
    // Replaced since it was listed, or too large: say what was found.
    return fmt::format("{}sentinel: ({})\n", indent, shown(refused.what()));
  }
}

// The rows of `spool`'s messages, read from a read-only connection.
std::string describe_spool(const std::filesystem::path& home, const std::filesystem::path& spool,
                           std::string_view indent) {
  const std::string name = shown_name(spool.lexically_relative(home).generic_string());
  if (!is_plain_file(spool))
    return fmt::format("{}{}: not a regular file; not opened\n", indent, name);
  const auto db =
      platform::SqliteDatabase::open(spool.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db)
    return fmt::format("{}{}: cannot be opened\n", indent, name);
  auto rows =
      platform::SqliteStatement::prepare(*db, "SELECT id, from_id, body FROM messages ORDER BY id");
  if (!rows)
    return fmt::format("{}{}: {}\n", indent, name, db->last_error());
  std::string lines;
  int count = 0;
  int step = SQLITE_ROW;
  while ((step = rows->step()) == SQLITE_ROW) {
    if (++count > kShownRows)
      continue;
    const auto body = rows->column_value(2);
    const std::string first_line = body.bytes.substr(0, body.bytes.find('\n'));
    lines += fmt::format("{}  id {}, from_id {}, body {}\n", indent,
                         rows->column_int64(0).value_or(-1), shown_value(rows->column_value(1)),
                         body.type == platform::SqliteType::text
                             ? fmt::format("{} bytes: {}", body.bytes.size(), shown(first_line))
                             : shown_value(body));
  }
  if (count > kShownRows)
    lines += fmt::format("{}  ... and {} more rows\n", indent, count - kShownRows);
  if (step != SQLITE_DONE)
    lines += fmt::format("{}  (reading stopped: {})\n", indent, db->last_error());
  return fmt::format("{}{}: {} row{} in messages\n{}", indent, name, count, count == 1 ? "" : "s",
                     lines);
}

}  // namespace

std::string describe_home(const std::filesystem::path& home, std::string_view indent) {
  const HomeWalk walk = walk_home(home);
  std::string out;
  for (const auto& path : walk.entries.kept())
    out += fmt::format("{}  {}\n", indent, describe_entry(home, path));
  if (walk.entries.count() > kShownEntries)
    out += fmt::format("{}  \u2026 {} more\n", indent, walk.entries.count() - kShownEntries);
  if (walk.entries.count() == 0)
    out += fmt::format("{}  (nothing)\n", indent);
  if (walk.stopped)
    out += fmt::format("{}  (cut: the listing stopped after {} entries; the rest is not counted)\n",
                       indent, kWalkedEntries);
  if (walk.not_entered != 0)
    out += fmt::format("{}  (cut: {} at the listing's depth limit of {} levels not entered)\n",
                       indent, directories(walk.not_entered), kListedDepth);
  if (walk.unreadable != 0)
    out += fmt::format("{}  (cut: {} could not be read)\n", indent, directories(walk.unreadable));
  out += describe_sentinel(home, indent);
  for (const auto& path : walk.spools.kept()) out += describe_spool(home, path, indent);
  if (walk.spools.count() > kShownSpools)
    out += fmt::format("{}\u2026 {} more spool.db files\n", indent,
                       walk.spools.count() - kShownSpools);
  // Long names and rows still add up: the whole stays within one report value.
  return runner::elided(out);
}

std::string account_of_run(const KivCommand& command, std::string_view context,
                           const platform::ChildResult& result, const std::filesystem::path& home) {
  std::string command_line;
  for (const auto& word : command.command_line()) {
    if (!command_line.empty())
      command_line += ' ';
    command_line += shown_name(word);
  }
  const double seconds = std::chrono::duration<double>(result.duration).count();
  std::string out = fmt::format("kiv run: {}\n  command: {}\n", context, command_line);
  out += describe_environment(command, "  ");
  out += command.payload() ? fmt::format("  stdin: {}\n", runner::quoted(*command.payload()))
                           : std::string("  stdin: (none)\n");
  out += fmt::format("  ended: {} after {:.3f} s\n", result.status.describe(), seconds);
  out += describe_stream("stderr", result.err, "  ");
  if (!is_blank(DecodedText(result.out)))
    out += describe_stream("stdout", result.out, "  ");
  out += fmt::format("  home after the run, {}:\n", shown_name(home.string()));
  out += describe_home(home, "  ");
  return out;
}

}  // namespace support
