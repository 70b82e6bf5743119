#include "testkit/kiv_home.h"

#include <stdexcept>

#include "json/object.h"
#include "platform/file_io.h"
#include "platform/process_id.h"
#include "platform/sqlite.h"
#include "platform/utf8.h"
#include "testkit/shared_texts.h"

namespace testkit {
namespace {

// The same fixed start time in every descriptor: fixtures must not depend on the clock.
constexpr std::string_view kStarted = "2026-05-17 00:00:00 PDT";

// READWRITE | CREATE | URI | NOMUTEX | EXRESCODE, as the suite's probes open
// a spool. CREATE would make a missing file; the existence test before
// opening is what prevents that.
constexpr int kSpoolOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
static_assert(kSpoolOpenFlags == 0x02008046);

// kiv may still hold the spool when a test looks; a step waits this long.
constexpr int kSpoolBusyTimeoutMs = 5000;

// The spool opened and `query` stepped once. The statement owns the row;
// the database must outlive it, hence members in this order.
struct SpoolRow {
  platform::SqliteDatabase db;
  platform::SqliteStatement statement;
};

std::optional<SpoolRow> first_row(const std::filesystem::path& spool, std::string_view query) {
  if (!platform::path_exists(spool))
    return std::nullopt;
  auto db = platform::SqliteDatabase::open(spool.string(), kSpoolOpenFlags);
  if (!db)
    return std::nullopt;
  db->set_busy_timeout(kSpoolBusyTimeoutMs);
  auto statement = platform::SqliteStatement::prepare(*db, query);
  if (!statement || statement->step() != SQLITE_ROW)
    return std::nullopt;
  return SpoolRow{std::move(*db), std::move(*statement)};
}

}  // namespace

std::string sentinel_text(std::string_view version) {
  // Assembled as text on purpose: the exact bytes are the fixture.
  return std::string(R"({"version":")").append(version).append(R"("})");
}

std::string companion_id(std::string_view id) {
  return std::string(id).append("-psyche");
}

std::string perch_descriptor(std::string_view id, const PerchRole& role, unsigned pid) {
  return json::Object()
      .set("kiv_id", id)
      .set("started", kStarted)
      .set("pid", pid)
      .set("parent_pid", pid)
      .set("mode", role.mode)
      .set("session_id", role.session_id)
      .set("state", role.state)
      .set_empty_array("project_history")
      .text(json::InvalidUtf8::refuse);
}

std::filesystem::path perch_dir(const std::filesystem::path& home, std::string_view id) {
  return home / kKiveryDir / id;
}

std::filesystem::path spool_path(const std::filesystem::path& home, std::string_view id) {
  return perch_dir(home, id) / kSpoolFile;
}

std::filesystem::path lay_out_perch(const std::filesystem::path& home, std::string_view id,
                                    const PerchRole& role, std::optional<unsigned> pid) {
  // Both pids name one process that stays alive while the perch is used.
  // The descriptor comes first: an id it refuses leaves no half-laid perch.
  const auto descriptor = perch_descriptor(id, role, pid.value_or(platform::current_process_id()));
  auto dir = perch_dir(home, id);
  std::filesystem::create_directories(dir);
  platform::write_file(dir / kReadyFile, "");
  platform::write_file(dir / kPerchDescriptorFile, descriptor);
  return dir;
}

void lay_out_live_perch(const std::filesystem::path& home, std::string_view id,
                        std::optional<unsigned> pid) {
  lay_out_perch(home, id, kLivePerch, pid);
  lay_out_perch(home, companion_id(id), kPsychePerch, pid);
}

void lay_out_home(const std::filesystem::path& home, const HomeLayout& layout) {
  for (const auto* ids : {&layout.perches, &layout.live_perches}) {
    for (const auto& id : *ids) {
      if (!platform::is_valid_utf8(id))
        throw std::invalid_argument("perch id is not UTF-8");
    }
  }
  for (const auto& id : layout.perches) lay_out_perch(home, id, kListenPerch, layout.pid);
  for (const auto& id : layout.live_perches) lay_out_live_perch(home, id, layout.pid);
  if (layout.changelog)
    platform::write_file(home / kChangelogFile, *layout.changelog);
  if (layout.sentinel)
    platform::write_file(home / kSentinelFile, *layout.sentinel);
}

std::optional<std::string> latest_version_change(const std::filesystem::path& spool) {
  const auto row = first_row(spool, kLatestVersionChangeQuery);
  if (!row)
    return std::nullopt;
  auto body = row->statement.column_text(0);
  if (!body || !platform::is_valid_utf8(*body))
    return std::nullopt;
  return body;
}

std::int64_t count_version_changes(const std::filesystem::path& spool) {
  const auto row = first_row(spool, kVersionChangeCountQuery);
  if (!row)
    return 0;
  return row->statement.column_int64(0).value_or(0);
}

}  // namespace testkit
