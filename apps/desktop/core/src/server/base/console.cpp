/*
 * Builds each console line as the text plus a line break in one string, so that write_console_text
 * hands it to standard error or output in a single call.
 */
#include "server/base/console.hpp"

#include <string>

namespace korvelund {

namespace {

void write_line(ConsoleStream stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write_console_text(stream, line);
}

}  // namespace

void write_console_line(std::string_view text) { write_line(ConsoleStream::error, text); }

void write_output_line(std::string_view text) { write_line(ConsoleStream::output, text); }

}  // namespace korvelund
