#include "server/base/console.hpp"

#include <cstdio>

namespace korvelund {

void write_console_text(std::string_view text) {
    // Standard error is unbuffered: one call hands the whole line to the system at once,
    // under the stream's lock.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace korvelund
