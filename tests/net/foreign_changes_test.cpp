// Another program (a sync client, a virus scanner, a person) touches a file in the download
// folder while a phone is still sending it. Whatever it did, the completion reply's digest
// is that of the bytes on disk, and a file that no longer continues where the chunk
// belongs is answered with its length, as it is. Against the receiver harness, through
// real TLS on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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
        std::filesystem::remove_all(work_);
    }

    void start() { receiver_.emplace(work_); }

    std::string request(const std::string& query, std::string_view body) const {
        return upload_request(receiver_->session_id, query, receiver_->token, body);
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

}  // namespace
}  // namespace korvelund
