#include "server/storage/stored_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

namespace korvelund {

namespace {

// Another program's open breaks a write lease with a signal, SIGIO, whose default is to end
// the process. The break is read back from the lease itself when the writes end, so the
// signal is ignored, unless the process handles it in a way of its own.
void ignore_lease_breaks() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGIO, &ignore, nullptr);
    });
}

// Sets the file's modified time to now, read from the precise clock rather than taken from
// the file system's, and returns it in nanoseconds. The kernel stamps another program's
// write with its coarse clock, the time of the last tick; a precise reading that fell
// exactly on that tick would be one such a write could show as well, so it is taken one
// nanosecond earlier, where no tick to come can fall. (The change time follows the kernel's
// clock whatever is set; the modified time alone tells the writes apart.)
std::optional<std::int64_t> mark_now(int fd) {
    timespec now{};
    timespec tick{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &tick) != 0) {
        return std::nullopt;
    }
    if (now.tv_sec == tick.tv_sec && now.tv_nsec == tick.tv_nsec) {
        if (now.tv_nsec > 0) {
            --now.tv_nsec;
        } else {
            --now.tv_sec;
            now.tv_nsec = 999'999'999;
        }
    }
    const timespec times[2] = {{0, UTIME_OMIT}, now};
    if (::futimens(fd, times) != 0) return std::nullopt;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void StoredFile::close() {
    if (open_) ::close(handle_);
    open_ = false;
}

std::optional<StoredFile> StoredFile::open_read_write(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    return StoredFile(fd);
}

std::optional<StoredFile> StoredFile::open_existing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return StoredFile(fd);
}

std::optional<StoredFile> StoredFile::open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return StoredFile(fd);
}

CreateOutcome StoredFile::create_new(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return CreateOutcome::created;
    }
    return errno == EEXIST ? CreateOutcome::exists : CreateOutcome::failed;
}

std::optional<bool> StoredFile::is_free_name(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return false;
    if (errno == ENOENT) return true;
    return std::nullopt;
}

std::optional<FileStamp> StoredFile::stamp() {
    struct stat info {};
    if (::fstat(handle_, &info) != 0) return std::nullopt;
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

bool StoredFile::seek_to(std::uint64_t offset) { return ::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) >= 0; }

bool StoredFile::set_length(std::uint64_t length) {
    marked_.reset();
    if (::ftruncate(handle_, static_cast<off_t>(length)) != 0) return false;
    marked_ = mark_now(handle_);
    return true;
}

bool StoredFile::file_system_sees_every_writer() {
    struct statfs info {};
    // The type is a 32-bit number, whatever the width of the field that holds it.
    return ::fstatfs(handle_, &info) == 0 && sees_every_writer(static_cast<std::uint32_t>(info.f_type));
}

bool StoredFile::write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
    marked_.reset();
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (const auto piece : pieces) {
        if (!piece.empty()) vectors.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
    }
    // One system call for many pieces; a short write resumes inside the piece it stopped in.
    std::span<iovec> left(vectors);
    auto position = static_cast<off_t>(offset);
    while (!left.empty()) {
        const int count = static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX));
        const ssize_t written = ::pwritev(handle_, left.data(), count, position);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        position += written;
        auto done = static_cast<std::size_t>(written);
        while (!left.empty() && done >= left.front().iov_len) {
            done -= left.front().iov_len;
            left = left.subspan(1);
        }
        if (done > 0) {
            left.front().iov_base = static_cast<std::uint8_t*>(left.front().iov_base) + done;
            left.front().iov_len -= done;
        }
    }
    marked_ = mark_now(handle_);
    return true;
}

void StoredFile::begin_sole_writes() {
    ignore_lease_breaks();
    if (::fcntl(handle_, F_SETLEASE, F_WRLCK) == 0) {
        sole_ = SoleWriter::held;
        return;
    }
    // Busy: some program, the receiver itself included, has the file open. Anything else
    // (a network file system, leases switched off, a file of another owner) lasts.
    sole_ = errno == EAGAIN || errno == EBUSY ? SoleWriter::lost : SoleWriter::unavailable;
}

SoleWriter StoredFile::end_sole_writes() {
    const SoleWriter found = sole_;
    if (found != SoleWriter::held) return found;
    sole_ = SoleWriter::lost;  // no longer held: a second end vouches for nothing
    // An open for reading breaks the lease down to a read lease, any open for writing or a
    // truncation breaks it whole; the program that opened waits until the lease is let go
    // here, and writes only afterwards, where the next stamp sees it.
    const int lease = ::fcntl(handle_, F_GETLEASE);
    ::fcntl(handle_, F_SETLEASE, F_UNLCK);
    return lease == F_WRLCK || lease == F_RDLCK ? SoleWriter::held : SoleWriter::lost;
}

std::optional<std::size_t> StoredFile::read(std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t got = ::read(handle_, out.data(), out.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace korvelund
