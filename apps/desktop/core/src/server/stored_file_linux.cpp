/*
 * Wraps a POSIX file descriptor for the server's stored files: opening (optionally creating),
 * creating a name exclusively, reading the length, truncating, writing at an offset and reading
 * from the current position. Each open hands the descriptor to a StoredFile or returns nullopt on
 * failure. Read and write retry a call that a signal interrupted, and write keeps going until
 * every byte is out.
 */
#include "server/stored_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelund {

// Guarded by open_, so a second close never closes the same descriptor number again, which the
// process may by then have reused.
void StoredFile::close() {
    if (open_) ::close(handle_);
    open_ = false;
}

std::optional<StoredFile> StoredFile::open_read_write(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    return StoredFile(fd);
}

std::optional<StoredFile> StoredFile::open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return StoredFile(fd);
}

CreateOutcome StoredFile::create_new(const std::filesystem::path& path) {
    // O_CREAT with O_EXCL makes creation atomic: it fails with EEXIST when the name already
    // exists. The descriptor only proves the creation, so it is closed at once.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return CreateOutcome::created;
    }
    return errno == EEXIST ? CreateOutcome::exists : CreateOutcome::failed;
}

std::optional<std::uint64_t> StoredFile::length() {
    struct stat info {};
    if (::fstat(handle_, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool StoredFile::truncate_to_zero() { return ::ftruncate(handle_, 0) == 0; }

// Seeking moves the descriptor's one file position, so a later read starts at offset +
// bytes.size() and not where it last stopped.
bool StoredFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    while (!bytes.empty()) {
        const ssize_t written = ::write(handle_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write is resumed after the bytes already written: with 10 bytes and 4 written,
        // the next call writes the remaining 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::size_t> StoredFile::read(std::span<std::uint8_t> out) {
    for (;;) {
        // One call only: the result may be fewer bytes than out.size(), and 0 at end of file.
        const ssize_t got = ::read(handle_, out.data(), out.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace korvelund
