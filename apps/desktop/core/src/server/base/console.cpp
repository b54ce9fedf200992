#include "server/base/console.hpp"

#include <string>

namespace korvelund {

void write_console_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write_console_text(line);
}

}  // namespace korvelund
