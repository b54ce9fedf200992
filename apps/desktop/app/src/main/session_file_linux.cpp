#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "server/state/tokens.hpp"
#include "session_commands.hpp"

namespace korvelund {

namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

bool write_session_file(const std::filesystem::path& dir, std::string_view text) {
    // A fresh owner-only file renamed over the old one: the token is never readable by
    // others, not even for a moment, and an older file's wider bits do not carry over.
    const std::filesystem::path target = dir / session_file_name;
    const std::filesystem::path temporary = dir / (std::string(session_file_name) + "." + new_token().substr(0, 16));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = write_all(fd, text);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace korvelund
