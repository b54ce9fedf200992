#include "server/console.hpp"

#include <cstdio>
#include <string>

namespace korvelund {

void write_console_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    // Standard error is unbuffered: one call hands the whole line to the system at once,
    // under the stream's lock.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korvelund
