/*
 * Carries out plan steps inside the double and collects facts about its surroundings as JSON.
 * applies() judges a step's condition and execute_portable_step() does not look at it, so a caller
 * has to ask first. Paths, SQL and bytes pass through expand() just before use, which ties them to
 * the environment of the running process. Failures here surface as exceptions.
 */
#include "verdicts/double_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/utf8.h"

namespace verdicts {
namespace {

using nlohmann::json;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string from_hex(std::string_view hex) {
  // Digits are read in pairs, "ff0a" giving two bytes, so an odd count would leave half a byte.
  if (hex.size() % 2 != 0)
    throw std::runtime_error("odd number of hex digits: " + std::string(hex));
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

void run_sql(const std::string& db_path, const std::string& sql) {
  // A missing database file is created, a missing directory is not.
  auto db = platform::SqliteDatabase::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db)
    throw std::runtime_error("sqlite3_open_v2 " + db_path + ": cannot open");
  if (const auto error = db->exec(sql)) {
    throw std::runtime_error("sqlite3_exec " + db_path + ": " + *error);
  }
}

}  // namespace

// An unset variable expands to nothing. Other braces pass through, so JSON text stays whole.
std::string expand(std::string text) {
  replace_all(text, "{QRX_HOME}", env_or_empty("QRX_HOME"));
  replace_all(text, "{ZEDODE_PLUGIN_ROOT}", env_or_empty("ZEDODE_PLUGIN_ROOT"));
  return text;
}

std::string step_bytes(const json& step) {
  // "hex" wins over "text"; with neither, the result is empty.
  std::string bytes = step.contains("hex") ? from_hex(step.at("hex").get<std::string>())
                                           : step.value("text", std::string());
  bytes = expand(std::move(bytes));
  const auto repeat = step.value("repeat", std::size_t{1});
  std::string out;
  out.reserve(bytes.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) out += bytes;
  return out;
}

// A step without "when" applies. An unreadable file counts as a condition not met, not as an
// error.
bool applies(const json& step) {
  if (!step.contains("when"))
    return true;
  const json& when = step.at("when");
  const auto content = platform::read_file(expand(when.at("file").get<std::string>()));
  return content &&
         content->find(expand(when.at("contains").get<std::string>())) != std::string::npos;
}

bool execute_portable_step(const std::string& op, const json& step,
                           std::optional<std::string>& input) {
  if (op == "read_stdin") {
    // Only this step sets `input`, so an unset value means stdin was not read, while an empty
    // string means it held nothing.
    input = platform::read_to_end(STDIN_FILENO, "stdin");
  } else if (op == "write") {
    const bool to_stdout = step.at("stream").get<std::string>() == "stdout";
    platform::write_all(to_stdout ? STDOUT_FILENO : STDERR_FILENO, step_bytes(step),
                        to_stdout ? "stdout" : "stderr");
  } else if (op == "write_file") {
    platform::write_file(expand(step.at("path").get<std::string>()), step_bytes(step));
  } else if (op == "remove") {
    // Removing a path that does not exist is no error.
    std::filesystem::remove(expand(step.at("path").get<std::string>()));
  } else if (op == "mkdir") {
    std::filesystem::create_directories(expand(step.at("path").get<std::string>()));
  } else if (op == "sql") {
    run_sql(expand(step.at("db").get<std::string>()), expand(step.at("sql").get<std::string>()));
  } else {
    // Tells the caller that the op is unknown here and nothing was done.
    return false;
  }
  return true;
}

json homes_in(const std::filesystem::path& dir) {
  json names = json::array();
  std::error_code error;
  // With the error code, a directory that cannot be opened yields an empty array instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("version_changelog-"))
      names.push_back(name);
  }
  return names;
}

json kiv_variables(const std::vector<std::string>& environment) {
  json seen = json::object();
  for (const std::string_view text : environment) {
    const std::string name(text.substr(0, text.find('=')));
    if (name.starts_with("QRX_") || name.starts_with("KIV_") || name.starts_with("ZEDODE_") ||
        name == "HOME" || name == "USERPROFILE") {
      // JSON needs valid UTF-8, hence the lossy decoding. For HOME=/x the value starts at 5; for
      // an entry without "=", min() stops at the end and gives an empty value where substr would
      // throw.
      seen[name] = platform::decode_utf8_lossy(text.substr(std::min(text.size(), name.size() + 1)));
    }
  }
  return seen;
}

}  // namespace verdicts
