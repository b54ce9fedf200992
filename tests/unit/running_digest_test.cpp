// The digest of a whole stored file is of bytes that were on disk together: another
// program's change while the file is read makes the read start over, and a file that
// keeps changing gives no digest at all (the phone is answered with a failure and sends
// again). The change is made from inside the read call itself, so it always falls in the
// middle of the read.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "server/base/crypto.hpp"
#include "server/state/tokens.hpp"
#include "server/storage/own_write.hpp"
#include "server/storage/running_digest.hpp"

namespace {

// What another program does each time a read of the file returns bytes; empty: nothing.
std::function<void(int reads)> change_after_read;
int reads_so_far = 0;

}  // namespace

// The test's stand-in for the system's read: the receiver's reads come through here.
extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    const ssize_t got = real(fd, buffer, size);
    if (got > 0 && change_after_read) change_after_read(++reads_so_far);
    return got;
}

namespace korvelund {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_size = 1 << 20;  // four reads of the digest's 256 KiB

std::string digest_of(std::string_view bytes) {
    return to_hex(sha256(as_bytes(bytes)));
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_in_place(const fs::path& path, std::size_t at, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(WholeFileDigest, IsOfBytesThatWereOnDiskTogether) {
    const fs::path path = fs::temp_directory_path() / ("korvelund-digest-" + new_token().substr(0, 8));
    const struct {
        const char* what;
        std::function<void(int reads)> change;
        bool digest;  // false: the file never holds still, there is none
    } cases[] = {
        {"cut short after the first read", [&](int reads) { if (reads == 1) fs::resize_file(path, 100000); }, true},
        {"changed in place where it was read already",
         [&](int reads) { if (reads == 2) write_in_place(path, 10, "changed"); }, true},
        {"changed in place at every read", [&](int reads) { write_in_place(path, 10, std::to_string(reads)); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes(file_size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 / 7);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));

        reads_so_far = 0;
        change_after_read = c.change;
        const auto digest = digest_file(path);
        change_after_read = nullptr;

        if (c.digest) {
            ASSERT_TRUE(digest);
            EXPECT_EQ(*digest, digest_of(read_whole(path)));
        } else {
            EXPECT_FALSE(digest) << "a digest of a file that never held still";
        }
    }
    fs::remove(path);
}

// Another program's write moves the file's times before its bytes land, so a read-back may
// find the new stamp and still read the old bytes; the stamp after the read is the same.
// The running digest never goes on from a stamp it found that way, only from one its own
// write left. On a ramfs, whose clock moves once a tick, the bytes are made to land after
// the read-back with no further change of the stamp: a write of different bytes in the
// same tick as one of the same bytes that moved the times.
TEST(RunningDigest, GoesOnOnlyFromAStampItsOwnWriteLeft) {
    const fs::path dir = fs::temp_directory_path() / ("korvelund-ticks-" + new_token().substr(0, 8));
    fs::create_directories(dir);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("ramfs", dir.c_str(), "ramfs", 0, nullptr) != 0) {
        fs::remove(dir);
        GTEST_SKIP() << "no ramfs of this test's own here";
    }
    std::string bytes(file_size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 / 7);
    const std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    constexpr int rounds = 10;
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path path = dir / ("file-" + std::to_string(round));
        ASSERT_EQ(StoredFile::create_new(path), CreateOutcome::created);
        RunningDigest digest;
        {
            auto file = StoredFile::open_read_write(path);
            ASSERT_TRUE(file);
            OwnWrite write(*file, digest);
            ASSERT_TRUE(write.write_at(0, std::span(&whole, 1)));
            write.finish();
            ASSERT_TRUE(digest.catch_up(*file));
        }
        write_in_place(path, 1000, bytes.substr(1000, 16));  // the times move
        reads_so_far = 0;
        change_after_read = [&](int reads) {
            if (reads == 1) write_in_place(path, 1000, "changed elsewhere");  // the bytes land
        };
        digest.catch_up(path);
        change_after_read = nullptr;
        const auto answered = digest.finish(path);
        ASSERT_TRUE(answered);
        if (*answered != digest_of(read_whole(path))) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of " << rounds << " digests were of bytes no longer on disk";
    ::umount2(dir.c_str(), MNT_DETACH);
    fs::remove(dir);
}

}  // namespace
}  // namespace korvelund
