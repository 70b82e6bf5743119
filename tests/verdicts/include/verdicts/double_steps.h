#pragma once
// The plan steps that every system's kiv double carries out the same way:
// they need nothing but files, the standard streams and SQLite. kiv_double
// (POSIX) adds the steps that need signals, fork, FIFOs or mounts;
// portable_kiv_double (Windows) has these alone.

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verdicts {

/// The ops of the steps below, and "exit", which each double ends its run
/// with; a plan made of these alone runs on every system.
inline constexpr std::array<std::string_view, 7> kPortableSteps = {
    "read_stdin", "write", "write_file", "remove", "mkdir", "sql", "exit"};

/// `text` with "{QRX_HOME}" and "{ZEDODE_PLUGIN_ROOT}" replaced by those
/// variables of this process (empty when unset). Never throws but
/// std::bad_alloc.
std::string expand(std::string text);

/// The bytes a step carries ("text", or "hex" for any bytes), expanded and
/// repeated "repeat" times. Throws std::runtime_error for odd hex, or
/// nlohmann::json::exception for a malformed step.
std::string step_bytes(const nlohmann::json& step);

/// True unless the step has a "when" that does not hold: the named file
/// must exist and contain the given text. Throws nlohmann::json::exception
/// for a malformed "when".
bool applies(const nlohmann::json& step);

/// Carries out `step`, whose op is `op`, when it is one of kPortableSteps
/// but "exit": reads standard input to its end into `input`, writes a
/// stream, writes, removes or makes a file or directory, or runs SQL.
/// Returns false, having done nothing, for any other op. Throws
/// std::system_error or std::runtime_error naming what failed.
bool execute_portable_step(const std::string& op, const nlohmann::json& step,
                           std::optional<std::string>& input);

/// The names of the test homes (the suite names them version_changelog-*)
/// in `dir` now, for the run's log; none when `dir` cannot be listed.
/// Never throws but std::bad_alloc.
nlohmann::json homes_in(const std::filesystem::path& dir);

/// The variables a kiv cares about (QRX_*, KIV_*, ZEDODE_*, HOME,
/// USERPROFILE) among `environment`'s "NAME=value" entries, as an object of
/// their values decoded as UTF-8 (invalid bytes replaced). Never throws but
/// std::bad_alloc.
nlohmann::json kiv_variables(const std::vector<std::string>& environment);

}  // namespace verdicts
