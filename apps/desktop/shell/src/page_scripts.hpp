// The scripts the shell puts into its own page at document start, before the page's
// own script runs.
#pragma once

#include <string>

namespace korvelund::shell {

// Copies the page's console lines, uncaught errors and unhandled rejections to the shell.
std::string console_capture_script();

// Elements carrying this attribute (or inside one) ask the shell to drag the window on
// a press of the left button and to maximise or restore it on a double press.
inline constexpr const char* drag_region_attribute = "data-korvelund-drag-region";
std::string drag_region_script();

}  // namespace korvelund::shell
