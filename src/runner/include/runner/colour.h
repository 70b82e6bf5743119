#pragma once
// Whether the report is coloured: --color, the terminal and the variables
// that turn colour off.

#include "runner/options.h"
#include "runner/reporter.h"

namespace runner {

/// Whether a report written to a stream may be coloured under `choice`:
/// automatic colours a terminal unless NO_COLOR is set and not empty or
/// TERM is "dumb".
Colour colour_for(ColourChoice choice, bool terminal);

}  // namespace runner
