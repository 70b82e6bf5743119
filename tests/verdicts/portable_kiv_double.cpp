// The kiv double of a system without POSIX (the Windows build's kiv_double):
// it follows the plan file named by KIV_DOUBLE_PLAN as kiv_double does, for
// the steps every system has (double_steps.h: standard input and output,
// files, SQLite, an early exit), then exits with the plan's code. When
// KIV_DOUBLE_LOG is set, it appends one JSON line for the run as kiv_double
// does: the arguments, the kiv variables seen, the input read, the test
// homes in the temporary directory at start and end, and start and end
// times; KIV_DOUBLE_PIDS gets its pid at once. A step that needs a POSIX
// facility (signals, fork, FIFOs, links, mounts), or a run that is to end
// by a signal, is refused: the run ends with exit status 125 and the reason
// on stderr and in its log, as a plan kiv_double cannot follow does.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/process_id.h"
#include "platform/standard_streams.h"
#include "platform/temp_dir.h"
#include "platform/utf8.h"
#include "verdicts/double_steps.h"

namespace {

using nlohmann::json;

// Exit status of a double that could not follow its plan; no plan asks for it.
constexpr int kDoubleBroken = 125;

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Appends `line` to the file the variable `name` names, in one write;
// nothing when it is unset.
void append_to(const char* name, const std::string& line) {
  const auto path = platform::get_env(name);
  if (!path || path->empty())
    return;
  std::ofstream file(*path, std::ios::binary | std::ios::app);
  file << line;
  file.flush();
  if (!file)
    throw std::runtime_error("append to " + *path + " (" + name + ") failed");
}

json load_plan() {
  const auto plan_path = platform::get_env("KIV_DOUBLE_PLAN");
  if (!plan_path || plan_path->empty())
    throw std::runtime_error("KIV_DOUBLE_PLAN is not set");
  const auto plan_text = platform::read_file(*plan_path);
  if (!plan_text)
    throw std::runtime_error("cannot read plan " + *plan_path);
  return json::parse(*plan_text);
}

// Carries out the plan's steps. Returns the exit code of a step that ended
// the run early, or none.
std::optional<int> follow(const json& plan, std::optional<std::string>& input) {
  for (const json& step : plan.value("steps", json::array())) {
    if (!verdicts::applies(step))
      continue;
    const std::string op = step.at("op").get<std::string>();
    if (op == "exit")
      return step.at("code").get<int>();
    if (!verdicts::execute_portable_step(op, step, input))
      throw std::runtime_error("plan step " + op +
                               " needs a POSIX facility; this system's double has only the "
                               "steps every system has");
  }
  return std::nullopt;
}

json homes_now() {
  return verdicts::homes_in(platform::temporary_directory());
}

int run(const std::vector<std::string>& arguments, std::int64_t start_ns) {
  const std::string home = platform::get_env("QRX_HOME").value_or("");
  append_to(
      "KIV_DOUBLE_PIDS",
      json{{"pid", platform::current_process_id()}, {"role", "kiv"}, {"home", home}}.dump() + "\n");
  const json plan = load_plan();
  json entry{{"pid", platform::current_process_id()},
             {"args", std::vector<std::string>(arguments.begin() + 1, arguments.end())},
             {"env", verdicts::kiv_variables(platform::current_environment())},
             {"homes_at_start", homes_now()}};
  std::optional<std::string> input;
  std::optional<int> early_exit;
  const auto log = [&] {
    entry["homes_at_end"] = homes_now();
    entry["input"] = input ? json(platform::decode_utf8_lossy(*input)) : json(nullptr);
    entry["start_ns"] = start_ns;
    entry["end_ns"] = monotonic_ns();
    append_to("KIV_DOUBLE_LOG", entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  };
  try {
    early_exit = follow(plan, input);
    if (!early_exit && plan.contains("signal"))
      throw std::runtime_error("a run that ends by a signal: this system has no signals");
  } catch (const std::exception& error) {
    // Logged as well, so that every run of the double shows in the log.
    entry["error"] = error.what();
    log();
    throw;
  }
  log();
  return early_exit.value_or(plan.value("exit", 0));
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t start_ns = monotonic_ns();
  try {
    platform::prepare_standard_streams();
    const platform::CommandLine command_line(argc, argv);
    return run(command_line.words(), start_ns);
  } catch (const std::exception& error) {
    try {
      platform::write_all(STDERR_FILENO, std::string("kiv_double: ") + error.what() + "\n",
                          "stderr");
    } catch (const std::exception&) {
      // Nowhere left to say it; the exit status still tells.
    }
    return kDoubleBroken;
  }
}
