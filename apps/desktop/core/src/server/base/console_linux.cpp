#include "server/base/console.hpp"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace korvelund {

void write_console_text(ConsoleStream stream, std::string_view text) {
    // Standard output is buffered, and hands a line longer than its buffer over in pieces,
    // between which a line on standard error lands when both go to one terminal. So under
    // the stream's lock whatever it still holds goes first, then the line goes to the
    // descriptor in one call; only a full disk or a closed reader stops it short.
    std::FILE* file = stream == ConsoleStream::output ? stdout : stderr;
    ::flockfile(file);
    std::fflush(file);
    const int descriptor = ::fileno(file);
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    ::funlockfile(file);
}

}  // namespace korvelund
