// Preloaded into the receiver by tests (LD_PRELOAD): the file write that leaves off at a
// chosen byte returns only when the test says so. The receiver is then held between its
// write and what it does next, so that a test can act in that window every time instead
// of now and then.
//
//   KORVELUND_PAUSE_AT_END=N  pause after a vector write that ends at byte N of its file
//   KORVELUND_PAUSE_DIR=dir   the write creates dir/paused and waits until dir/resume
//                             exists (removing it), 30 s at most
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void pause_until_resumed(const char* dir) {
    const std::string paused = std::string(dir) + "/paused";
    const std::string resume = std::string(dir) + "/resume";
    const int fd = ::open(paused.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    for (int waited = 0; waited < 30000; ++waited) {
        if (::unlink(resume.c_str()) == 0) return;
        ::usleep(1000);
    }
}

ssize_t write_then_pause(const char* name, int fd, const iovec* vectors, int count, off_t offset) {
    using Write = ssize_t (*)(int, const iovec*, int, off_t);
    const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, name));
    const ssize_t written = real(fd, vectors, count, offset);
    const char* end = std::getenv("KORVELUND_PAUSE_AT_END");
    const char* dir = std::getenv("KORVELUND_PAUSE_DIR");
    if (written > 0 && end && dir && offset + written == std::strtoll(end, nullptr, 10)) pause_until_resumed(dir);
    return written;
}

}  // namespace

extern "C" ssize_t pwritev(int fd, const iovec* vectors, int count, off_t offset) {
    return write_then_pause("pwritev", fd, vectors, count, offset);
}

extern "C" ssize_t pwritev64(int fd, const iovec* vectors, int count, off64_t offset) {
    return write_then_pause("pwritev64", fd, vectors, count, offset);
}
