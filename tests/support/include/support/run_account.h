#pragma once
// The account of one kiv run that a failed case shows under --diagnose: what
// was run and with which environment, how it ended, what it said, and what
// the test home held afterwards (files, sentinel, spool rows).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/subprocess.h"
#include "support/kiv_command.h"

namespace support {

/// The account of `command`'s run (named by `context`) that ended as
/// `result`, with the state of `home` read now. Every value from the run or
/// the home is elided past the report limit. Reading the home never changes
/// it: no file is created, links are not followed. Never throws for what
/// it finds; only std::bad_alloc.
std::string account_of_run(const KivCommand& command, std::string_view context,
                           const platform::ChildResult& result, const std::filesystem::path& home);

/// What `home` holds: the first 300 paths below it with their sizes
/// (directories end in "/", links show their target) and "… N more" for the
/// rest, the sentinel's text, and the rows of `messages` in the first 20
/// spool.db files, each line indented by `indent`; elided past the report
/// limit as a whole. The walk goes 32 levels deep and 200,000 entries far
/// at most and says what it cut ("(cut: ...)"), as it does for directories
/// it cannot read.
std::string describe_home(const std::filesystem::path& home, std::string_view indent);

}  // namespace support
