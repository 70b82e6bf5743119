/*
 * Extracts release headings from changelog text and answers questions about them. read_changelog
 * loads the file and hands its bytes to parse_changelog, which tries each line as a heading;
 * count_steps and release_date then work on the resulting entries. Both match versions by
 * precedence, not by spelling, and neither needs the entries sorted.
 */
#include "kiv/changelog.h"

#include <algorithm>
#include <exception>
#include <new>

#include "platform/file_io.h"

namespace kiv {
namespace {

constexpr std::string_view kHeadingStart = "## [";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDateSeparator = "] - ";

// Checks the shape only, digits with dashes at indexes 4 and 7; month and day ranges are not
// tested.
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))
      return false;
  }
  return true;
}

// Without this, a trailing CR or blank would make the date longer than the ten characters is_date
// demands.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

std::optional<ChangelogEntry> parse_heading(std::string_view line) {
  if (!line.starts_with(kHeadingStart))
    return std::nullopt;
  line.remove_prefix(kHeadingStart.size());
  const auto close = line.find(']');
  if (close == std::string_view::npos)
    return std::nullopt;
  auto version = parse_version(line.substr(0, close));
  if (!version)
    return std::nullopt;
  ChangelogEntry entry{std::move(*version), std::nullopt};
  // The separator begins with the bracket found at close. For "1.10.9] - 2026-05-15" close is 6,
  // so the date starts at 6 + 4 = 10. Any other tail keeps the entry, undated.
  if (line.substr(close).starts_with(kDateSeparator)) {
    const auto date = line.substr(close + kDateSeparator.size());
    if (is_date(date))
      entry.date = std::string(date);
  }
  return entry;
}

}  // namespace

std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  // Some editors start UTF-8 files with a byte order mark; it would hide
  // the first line's heading.
  if (text.starts_with(kByteOrderMark))
    text.remove_prefix(kByteOrderMark.size());
  std::vector<ChangelogEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto entry = parse_heading(trim_line_end(text.substr(0, end)))) {
      entries.push_back(std::move(*entry));
    }
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

ChangelogRead read_changelog(const std::filesystem::path& file) {
  try {
    const auto content = platform::read_regular_file(file, kChangelogLimit);
    return ChangelogRead{content ? parse_changelog(content->bytes) : std::vector<ChangelogEntry>{},
                         {}};
  } catch (const std::bad_alloc&) {
    // This handler must precede the std::exception one, which would otherwise turn memory
    // exhaustion into a problem text.
    throw;
  } catch (const std::exception& error) {
    return ChangelogRead{{}, error.what()};
  }
}

int count_steps(const std::vector<ChangelogEntry>& entries, const Version& old_version,
                const Version& new_version) {
  // Points into entries, which stays unchanged here, so no version is copied.
  std::vector<const Version*> between;
  for (const auto& entry : entries) {
    if (compare_precedence(old_version, entry.version) < 0 &&
        compare_precedence(entry.version, new_version) <= 0) {
      between.push_back(&entry.version);
    }
  }
  // A release listed twice is still one step.
  const auto precedes = [](const Version* a, const Version* b) {
    return compare_precedence(*a, *b) < 0;
  };
  const auto same = [](const Version* a, const Version* b) {
    return compare_precedence(*a, *b) == 0;
  };
  // std::unique drops only adjacent equals, so duplicates must be sorted together first.
  std::sort(between.begin(), between.end(), precedes);
  const auto distinct = std::unique(between.begin(), between.end(), same) - between.begin();
  return std::max(1, static_cast<int>(distinct));
}

std::optional<std::string> release_date(const std::vector<ChangelogEntry>& entries,
                                        const Version& version) {
  // The first match decides: if it has no date, a later duplicate heading is not consulted.
  const auto match = std::find_if(entries.begin(), entries.end(), [&](const ChangelogEntry& e) {
    return compare_precedence(e.version, version) == 0;
  });
  return match != entries.end() ? match->date : std::nullopt;
}

}  // namespace kiv
