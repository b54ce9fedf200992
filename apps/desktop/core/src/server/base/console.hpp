// The program's console: single lines on standard error, and on standard output the lines a
// script reads.
#pragma once

#include <string_view>

namespace korvelund {

enum class ConsoleStream { output, error };

// Writes `text` and a line break on standard error in one write, so that lines from
// concurrent tasks and threads never tear or interleave. Every console line of the program
// goes through here.
void write_console_line(std::string_view text);

// The same on standard output, for the lines a script reads while console lines come from
// other threads: the receiver's payload, the page's console messages.
void write_output_line(std::string_view text);

// Hands whole lines to the stream in one call. Platform body: console_linux.cpp,
// console_windows.cpp.
void write_console_text(ConsoleStream stream, std::string_view text);

}  // namespace korvelund
