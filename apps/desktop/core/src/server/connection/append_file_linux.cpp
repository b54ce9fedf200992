/*
 * POSIX append: O_APPEND puts each write at the file's end, and a missing file is created with
 * mode 0666 under the umask.
 */
#include "server/connection/append_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace korvelund {

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool whole = true;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write is retried. A short write loops on the rest.
        if (written < 0 && errno == EINTR) continue;
        // Zero bytes written, or any other error, ends with false.
        if (written <= 0) {
            whole = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
    return whole;
}

}  // namespace korvelund
