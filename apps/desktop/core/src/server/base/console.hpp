// The receiver's console: single lines on standard error.
#pragma once

#include <string_view>

namespace korvelund {

// Writes `text` and a line break in one write, so that lines from concurrent tasks and
// threads never tear or interleave. Every console line of the program goes through here.
void write_console_line(std::string_view text);

// Hands whole lines to standard error in one call. Platform body: console_linux.cpp,
// console_windows.cpp.
void write_console_text(std::string_view text);

}  // namespace korvelund
