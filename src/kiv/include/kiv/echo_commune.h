#pragma once
// A live perch works with a psyche companion beside it. When a Stop hook
// ends without other news, kiv nudges the companion to take its turn.

#include <string_view>

#include "kiv/perch.h"

namespace kiv {

/// Appended to a live perch's id to name its companion perch.
inline constexpr std::string_view kCompanionSuffix = "-psyche";

/// The marker file that tells a companion to take its turn.
inline constexpr std::string_view kCompanionMarker = ".more-done";

/// What spawn_echo_commune_if_live did.
enum class CommuneSignal { not_live, no_companion, signalled };

/// When `perch` is in mode "live" and its companion directory exists beside
/// it, creates the companion's marker file or updates its times, never
/// truncating it nor writing through a link; otherwise does nothing.
/// Throws std::runtime_error naming a companion directory that is a
/// symbolic link, std::system_error naming the failed call (a link in the
/// marker's place named as one), platform::NotRegularFile or HardLinkRefused.
CommuneSignal spawn_echo_commune_if_live(const Perch& perch);

}  // namespace kiv
