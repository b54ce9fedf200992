// Another program (a sync client, a virus scanner, a person) touches a file in the download
// folder while a phone is still sending it. Whatever it did, the completion reply's digest
// is that of the bytes on disk, and a file that no longer continues where the chunk
// belongs is answered with its length, as it is. Against the receiver harness, through
// real TLS on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "../scratch_folder.hpp"
#include "server/base/crypto.hpp"
#include "server/state/tokens.hpp"
#include "upload_client.hpp"

namespace korvelund {
namespace {

using namespace korvelund::testing;
using nlohmann::json;

constexpr std::size_t mib = 1 << 20;

std::string digest_of(std::string_view bytes) { return to_hex(sha256(as_bytes(bytes))); }

// What another program does to the file: write a few bytes in place.
void write_in_place(const std::filesystem::path& path, std::size_t at, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

class ForeignChanges : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = std::filesystem::temp_directory_path() / ("korvelund-foreign-" + new_token().substr(0, 8));
    }
    void TearDown() override {
        receiver_.reset();
        testing::remove_folder_tree(work_);
    }

    void start() { receiver_.emplace(work_); }

    std::string request(const std::string& query, std::string_view body) const {
        return upload_request(receiver_->session_id, query, receiver_->token(), body);
    }
    HttpReply send(const std::string& query, std::string_view body) const {
        return round_trip(receiver_->port, request(query, body));
    }

    std::filesystem::path work_;
    std::optional<Harness> receiver_;
};

// An 8 MiB upload of which 2 MiB are in; a 6 MiB chunk at 2 MiB has sent half its body and
// the receiver has put that half in the file when the other program acts; then the rest
// of the body arrives.
struct MidChunk {
    const char* what;
    void (*act)(const std::filesystem::path&);
    int status;
    std::string (*expected_file)(const std::string& sent);
};

TEST_F(ForeignChanges, AChangeWhileAChunkArrivesIsSeen) {
    const MidChunk cases[] = {
        {"cut short", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, mib); }, 409,
         [](const std::string& sent) { return sent.substr(0, mib); }},
        {"changed in place", [](const std::filesystem::path& path) { write_in_place(path, 100, "XYZ"); }, 200,
         [](const std::string& sent) { return std::string(sent).replace(100, 3, "XYZ"); }},
    };
    start();
    const std::string file = patterned(8 * mib);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "mid-" + std::to_string(++round) + ".bin";
        const std::filesystem::path path = receiver_->folder() / name;
        const std::string query = "name=" + name + "&size=" + std::to_string(file.size());
        ASSERT_EQ(send(query, file.substr(0, 2 * mib)).status, 200);

        const std::string chunk = file.substr(2 * mib);
        const std::string whole = request(query + "&offset=" + std::to_string(2 * mib), chunk);
        auto client = start_chunk(receiver_->port, whole, 3 * mib, chunk.size(), path, 2 * mib);
        ASSERT_TRUE(wait_for([&] { return length_of(path) == 5 * mib; }));
        std::this_thread::sleep_for(50ms);  // past the file clock's resolution
        c.act(path);
        ASSERT_TRUE(client->send(std::string_view(whole).substr(whole.size() - 3 * mib)));
        const HttpReply reply = client->read_reply();

        const std::string on_disk = read_file(path);
        EXPECT_TRUE(on_disk == c.expected_file(file)) << "the file holds " << on_disk.size() << " bytes";
        ASSERT_EQ(reply.status, c.status) << reply.raw;
        if (reply.status == 409) {
            EXPECT_EQ(reply.body, R"({"error":"offset","expected":)" + std::to_string(on_disk.size()) + "}");
        } else {
            EXPECT_EQ(json::parse(reply.body).at("sha256"), digest_of(on_disk));
        }
    }
}

TEST_F(ForeignChanges, AChunkThatFailsDoesNotBringBackADeletedFile) {
    start();
    const std::string file = patterned(8 * mib);
    const std::filesystem::path path = receiver_->folder() / "deleted.bin";
    const std::string query = "name=deleted.bin&size=" + std::to_string(file.size());
    ASSERT_EQ(send(query, file.substr(0, mib)).status, 200);
    std::filesystem::remove(path);

    // A continuing chunk of several blocks dies halfway through its body.
    const std::string chunk = file.substr(mib, 4 * mib);
    const std::string whole = request(query + "&offset=" + std::to_string(mib), chunk);
    TlsClient client(receiver_->port);
    ASSERT_TRUE(client.send(std::string_view(whole).substr(0, whole.size() - 2 * mib)));
    EXPECT_FALSE(wait_for([&] { return std::filesystem::exists(path); }, 2s));
    client.drop();
    client.read_reply();
    EXPECT_EQ(round_trip(receiver_->port, "GET /v1/ping HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The receiver held, by a stand-in for its write call preloaded into it, between the write
// that completes a file and what it does next (the stamp after the write, the digest):
// whatever another program does in that window lands there every time, not by luck. It
// stands for a write of another program's that waits behind the receiver's own on the file
// and lands right after it.
class PausedWrite : public ForeignChanges {
protected:
    void start_paused(std::size_t file_end) {
        std::filesystem::create_directories(pause_dir());
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> prefix = {
            "env",
            "LD_PRELOAD=" + std::string(KORVELUND_BIN_DIR) + "/libkorvelund_write_pause.so",
            "KORVELUND_PAUSE_AT_END=" + std::to_string(file_end),
            "KORVELUND_PAUSE_DIR=" + pause_dir().string(),
            // The sanitizers' runtime would refuse to come after a preloaded library.
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0",
        };
        receiver_.emplace(work_, std::move(prefix));
    }
    std::filesystem::path pause_dir() const { return work_ / "pause"; }
    bool paused() const {
        return wait_for([&] { return std::filesystem::exists(pause_dir() / "paused"); });
    }
    void resume() const {
        std::filesystem::remove(pause_dir() / "paused");
        std::ofstream(pause_dir() / "resume").put('1');
    }
};

// Another program writes 16 bytes at 1000, inside the file's first chunk, which the
// receiver has already read into its digest, while the receiver is held after the write
// that completes the file. The program either opens the file in that window, or already
// had it open, or had it mapped into its memory, from before the last chunk. A completion
// may give the digest of the file before that write only where the write itself had to
// wait until the receiver let go of the file; a write that landed in the window must be in
// the digest.
TEST_F(PausedWrite, AnotherProgramsWriteNeverPassesForTheReceivers) {
    enum class Intruder { opens_in_the_window, open_from_before, mapped_from_before };
    const struct {
        const char* what;
        Intruder intruder;
    } cases[] = {
        {"opens the file in the window", Intruder::opens_in_the_window},
        {"had the file open from before", Intruder::open_from_before},
        {"had the file mapped from before", Intruder::mapped_from_before},
    };
    constexpr int trials = 6;
    constexpr std::size_t at = 1000;
    const std::string foreign = "written elsewhere";
    const std::string file = patterned(5 * mib);
    const std::string phone_digest = digest_of(file);
    start_paused(file.size());
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int in_the_disk = 0;    // the digest of the file with the foreign bytes
        int before_it = 0;      // the phone's: the foreign write waited for the receiver
        int passed_off = 0;     // the phone's although the foreign write landed first
        for (int trial = 0; trial < trials; ++trial) {
            const std::string name = "paused-" + std::to_string(++round) + ".bin";
            const std::filesystem::path path = receiver_->folder() / name;
            const std::string query = "name=" + name + "&size=" + std::to_string(file.size());
            ASSERT_EQ(send(query, file.substr(0, mib)).status, 200);

            int held = -1;
            char* mapped = nullptr;
            if (c.intruder != Intruder::opens_in_the_window) {
                held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_GE(held, 0);
            }
            if (c.intruder == Intruder::mapped_from_before) {
                void* map = ::mmap(nullptr, mib, PROT_READ | PROT_WRITE, MAP_SHARED, held, 0);
                ASSERT_NE(map, MAP_FAILED);
                mapped = static_cast<char*>(map);
                ::close(std::exchange(held, -1));  // only the mapping is left
            }

            TlsClient client(receiver_->port);
            ASSERT_TRUE(client.send(request(query + "&offset=" + std::to_string(mib), file.substr(mib))));
            ASSERT_TRUE(paused()) << "the receiver never wrote the file's last byte";

            bool landed = true;
            pid_t writer = -1;
            switch (c.intruder) {
            case Intruder::opens_in_the_window:
                writer = ::fork();
                ASSERT_GE(writer, 0);
                if (writer == 0) {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                    const bool wrote = fd >= 0 && ::pwrite(fd, foreign.data(), foreign.size(), at) ==
                                                      static_cast<ssize_t>(foreign.size());
                    ::_exit(wrote ? 0 : 1);
                }
                // Given time to land; one that is still waiting then waits for the receiver.
                landed = wait_for([&] { return ::waitpid(writer, nullptr, WNOHANG) == writer; }, 500ms);
                if (landed) writer = -1;
                break;
            case Intruder::open_from_before:
                ASSERT_EQ(::pwrite(held, foreign.data(), foreign.size(), at), static_cast<ssize_t>(foreign.size()));
                break;
            case Intruder::mapped_from_before:
                std::memcpy(mapped + at, foreign.data(), foreign.size());
                break;
            }
            resume();
            const HttpReply reply = client.read_reply();
            if (writer > 0) ::waitpid(writer, nullptr, 0);
            if (held >= 0) ::close(held);
            if (mapped) ::munmap(mapped, mib);

            const std::string on_disk = read_file(path);
            ASSERT_TRUE(on_disk == std::string(file).replace(at, foreign.size(), foreign));
            ASSERT_EQ(reply.status, 200) << reply.raw;
            const std::string answered = json::parse(reply.body).at("sha256");
            if (answered == digest_of(on_disk)) {
                ++in_the_disk;
            } else {
                ASSERT_EQ(answered, phone_digest) << "a digest of neither file";
                ++(landed ? passed_off : before_it);
            }
        }
        std::cout << c.what << ": " << in_the_disk << " with the foreign bytes, " << before_it
                  << " before they landed, " << passed_off << " passed off as the phone's\n";
        EXPECT_EQ(passed_off, 0) << "of " << trials << " completions";
    }
}

// A file system whose stamps keep whole seconds (ext4 with 128-byte inodes, as FAT and
// some network shares do) cannot show a change made within the second of the receiver's
// own write. It is made here on a small loop device, mounted in a mount namespace of this
// test's own.
class CoarseStamps : public ForeignChanges {
protected:
    void SetUp() override {
        ForeignChanges::SetUp();
        std::filesystem::create_directories(work_ / "recv");
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "no mount namespace here";
        }
        const std::string image = (work_ / "coarse.img").string();
        const std::string made = run_command("truncate -s 64M " + image + " && mkfs.ext4 -q -F -I 128 " + image +
                                             " 2>&1 && mount -o loop " + image + " " + (work_ / "recv").string() +
                                             " 2>&1 && echo mounted");
        if (made.find("mounted") == std::string::npos) GTEST_SKIP() << "no loop-mounted ext4 here: " << made;
        mounted_ = true;
    }
    void TearDown() override {
        receiver_.reset();
        if (mounted_) ::umount2((work_ / "recv").c_str(), MNT_DETACH);
        ForeignChanges::TearDown();
    }

    bool mounted_ = false;
};

TEST_F(CoarseStamps, AChangeWithinTheSecondOfAChunkIsSeen) {
    start();
    const std::string first = patterned(64 << 10);
    const std::string second = first.substr(0, 1000);
    const std::string size = std::to_string(first.size() + second.size());
    constexpr int rounds = 20;
    int right = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "coarse-" + std::to_string(round) + ".bin";
        const std::string query = "name=" + name + "&size=" + size;
        ASSERT_EQ(send(query, first).status, 200);
        write_in_place(receiver_->folder() / name, 100, "!");
        const HttpReply done = send(query + "&offset=" + std::to_string(first.size()), second);
        ASSERT_EQ(done.status, 200) << done.raw;
        const std::string on_disk = read_file(receiver_->folder() / name);
        if (json::parse(done.body).at("sha256") == digest_of(on_disk)) ++right;
    }
    EXPECT_EQ(right, rounds) << "completions whose digest was that of the file on disk";
}

// The bytes the receiver process has read from files so far (its socket is read with
// recv, which this does not count).
std::uint64_t bytes_read_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// A download folder on a file system mounted by the test, in a mount namespace of its own
// that the receiver, started afterwards, shares.
template <class Base>
class MountedFolder : public Base {
protected:
    void TearDown() override {
        this->receiver_.reset();
        if (mounted_) ::umount2((this->work_ / "recv").c_str(), MNT_DETACH);
        Base::TearDown();
    }
    // Runs the shell command that mounts the folder; skips the test where mounts cannot be made.
    void mount_folder(const std::string& command) {
        std::filesystem::create_directories(this->work_ / "recv");
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "no mount namespace here";
        }
        const std::string made = run_command(command + " 2>&1 && echo mounted");
        if (made.find("mounted") == std::string::npos) GTEST_SKIP() << "no mount here: " << made;
        mounted_ = true;
    }

    bool mounted_ = false;
};

// A ramfs folder keeps the file system clock that moves once a kernel tick, as ext4 and
// tmpfs do on the kernels many desktops run: another program's write right after a chunk's
// reply often falls in the tick of the receiver's own write, and the file system leaves
// the times as they were. The receiver's own time on the file is one that such a write
// cannot leave, so the write is seen, and the digest is still carried from chunk to chunk.
using ClockTicks = MountedFolder<ForeignChanges>;

TEST_F(ClockTicks, AWriteInTheTickOfTheReceiversIsSeenAndTheDigestStillCarried) {
    mount_folder("mount -t ramfs ramfs " + (work_ / "recv").string());
    start();
    constexpr std::size_t chunk = 256 << 10;
    const std::string file = patterned(3 * chunk);
    const std::string foreign = "written elsewhere";
    // Each chunk after the reply; the hook after the first and before the last.
    const auto upload = [&](const std::string& name, const std::function<void()>& after_first,
                            const std::function<void()>& before_last) {
        const std::string query = "name=" + name + "&size=" + std::to_string(file.size());
        HttpReply reply;
        for (std::size_t offset = 0; offset < file.size(); offset += chunk) {
            if (offset + chunk >= file.size()) before_last();
            reply = send(query + "&offset=" + std::to_string(offset), file.substr(offset, chunk));
            if (reply.status != 200) break;
            if (offset == 0) after_first();
        }
        return reply;
    };

    // Undisturbed, the receiver reads each chunk back after its reply, and the completion
    // reads only the last chunk: a digest read whole at the end would read the file then.
    const std::uint64_t at_start = bytes_read_by(receiver_->pid());
    std::uint64_t before_last = 0;
    const HttpReply calm = upload("calm.bin", [] {}, [&] {
        EXPECT_TRUE(wait_for([&] { return bytes_read_by(receiver_->pid()) - at_start >= 2 * chunk; }))
            << "the chunks were not read back as they came";
        before_last = bytes_read_by(receiver_->pid());
    });
    ASSERT_EQ(calm.status, 200) << calm.raw;
    EXPECT_EQ(json::parse(calm.body).at("sha256"), digest_of(file));
    EXPECT_LT(bytes_read_by(receiver_->pid()) - before_last, 2 * chunk) << "the file was read whole at the end";

    constexpr int trials = 40;
    int wrong = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const std::string name = "tick-" + std::to_string(trial) + ".bin";
        const std::filesystem::path path = receiver_->folder() / name;
        const HttpReply done = upload(name, [&] { write_in_place(path, 1000, foreign); }, [] {});
        ASSERT_EQ(done.status, 200) << done.raw;
        const std::string on_disk = read_file(path);
        ASSERT_TRUE(on_disk == std::string(file).replace(1000, foreign.size(), foreign));
        if (json::parse(done.body).at("sha256") != digest_of(on_disk)) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of " << trials << " completions vouched for bytes that are not on disk";
}

// An overlay's files are written through its upper folder too, and no lease on the overlay
// sees such a write; nor does a FUSE folder see a write that reaches its files another way
// (a network folder written on the server). Such a folder never carries the digest: a
// write that lands while the receiver writes, which a lease keeps out of a local folder,
// is in the digest.
using OverlayFolder = MountedFolder<PausedWrite>;

TEST_F(OverlayFolder, AWriteThroughTheUpperFolderIsInTheDigest) {
    const std::filesystem::path layers = work_ / "layers";
    for (const char* layer : {"lower", "upper", "work"}) std::filesystem::create_directories(layers / layer);
    mount_folder("mount -t overlay overlay -o lowerdir=" + (layers / "lower").string() + ",upperdir=" +
                 (layers / "upper").string() + ",workdir=" + (layers / "work").string() + " " +
                 (work_ / "recv").string());
    const std::string file = patterned(5 * mib);
    const std::string foreign = "written elsewhere";
    start_paused(file.size());
    constexpr int trials = 3;
    for (int trial = 0; trial < trials; ++trial) {
        const std::string name = "overlay-" + std::to_string(trial) + ".bin";
        const std::string query = "name=" + name + "&size=" + std::to_string(file.size());
        ASSERT_EQ(send(query, file.substr(0, mib)).status, 200);
        TlsClient client(receiver_->port);
        ASSERT_TRUE(client.send(request(query + "&offset=" + std::to_string(mib), file.substr(mib))));
        ASSERT_TRUE(paused()) << "the receiver never wrote the file's last byte";
        write_in_place(layers / "upper" / name, 1000, foreign);
        resume();
        const HttpReply reply = client.read_reply();

        const std::string on_disk = read_file(receiver_->folder() / name);
        ASSERT_TRUE(on_disk == std::string(file).replace(1000, foreign.size(), foreign));
        ASSERT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(json::parse(reply.body).at("sha256"), digest_of(on_disk)) << "trial " << trial;
    }
}

}  // namespace
}  // namespace korvelund
