// What a hostile or unlucky client on the same network can try: links planted in the
// download folder, transfer codings, connections that go quiet, handshakes and heads
// dripped in a byte at a time, bodies announced but not sent, crowds that come and go,
// and more connections than the process has descriptors.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "../scratch_folder.hpp"
#include "server/base/os_error.hpp"
#include "server/session/session.hpp"
#include "server/state/tokens.hpp"
#include "server/tls/policy.hpp"
#include "upload_client.hpp"

namespace korvelund {
namespace {

using namespace korvelund::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path fresh_folder(const std::string& what) {
    return fs::temp_directory_path() / ("korvelund-" + what + "-" + new_token().substr(0, 8));
}

// A receiver session in this process, with connection limits of the test's choosing.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        install_tls_policy();
        work_ = fresh_folder("hostile");
        fs::create_directories(work_);
        dir_ = work_ / "recv";
    }
    void TearDown() override {
        session_.reset();
        remove_folder_tree(work_);
    }

    void start(ConnectionLimits limits = {}) {
        auto started = block_on(runtime_, start_receiver(runtime_, dir_, limits));
        if (!started) throw std::runtime_error(started.error());
        session_.emplace(std::move(*started));
        port_ = session_->state().port;
        token_ = session_->state().read_tokens().current;
    }

    HttpReply send(const std::string& query, std::string_view body) {
        const std::string token = session_->state().read_tokens().current;
        return round_trip(port_, upload_request(session_->state().session_id, query, token, body));
    }

    Runtime runtime_;
    fs::path work_;
    fs::path dir_;
    std::optional<ReceiverSession> session_;
    std::uint16_t port_ = 0;
    std::string token_;
};

TEST_F(InProcess, AnUploadNeverWritesThroughALinkInTheFolder) {
    start();
    const fs::path outside = work_ / "outside.txt";

    // A dangling link named like the upload is a taken name, not a way out.
    fs::create_symlink(outside, dir_ / "evil.txt");
    const HttpReply reply = send("name=evil.txt&size=4", "data");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(nlohmann::json::parse(reply.body).at("name"), "evil (1).txt");
    EXPECT_EQ(read_file(dir_ / "evil (1).txt"), "data");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(dir_ / "evil.txt"));

    // A link put in place of a stored file after its first chunk is not followed either:
    // neither by the next chunk nor by a restart.
    ASSERT_EQ(send("name=planted.txt&size=8&id=p", "1234").status, 200);
    fs::remove(dir_ / "planted.txt");
    fs::create_symlink(outside, dir_ / "planted.txt");
    EXPECT_EQ(send("name=planted.txt&size=8&id=p&offset=4", "5678").status, 500);
    EXPECT_EQ(send("name=planted.txt&size=8&id=p", "12345678").status, 500);
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(InProcess, ATransferCodingIsRefusedBeforeAnythingIsStored) {
    start();
    const std::string route = "/v1/session/" + session_->state().session_id + "/file";
    struct Case {
        std::string head;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"POST " + route + "?name=c.txt&size=4 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "4\r\ndata\r\n0\r\n\r\n",
         400},
        {"POST " + route + "?name=c.txt&size=4 HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 4\r\n",
         "data", 400},
        {"POST /v1/ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const HttpReply reply = round_trip(port_, c.head + "x-token: " + token_ + "\r\n\r\n" + c.body);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
    }
    EXPECT_FALSE(fs::exists(dir_ / "c.txt"));
}

TEST_F(InProcess, AQuietConnectionIsClosedWhileASlowSenderIsNot) {
    constexpr std::chrono::milliseconds limit = 1s;
    start({.idle = limit});

    struct Quiet {
        const char* what;
        std::function<std::unique_ptr<TlsClient>(int& plain_fd)> open;
    };
    const std::string upload_head = "POST /v1/session/" + session_->state().session_id +
                                    "/file?name=q.txt&size=100 HTTP/1.1\r\nx-token: " + token_ +
                                    "\r\nContent-Length: 100\r\n\r\n";
    const Quiet cases[] = {
        {"TCP, nothing sent", [&](int& fd) { fd = connect_tcp(port_); return nullptr; }},
        {"inside the head",
         [&](int&) {
             auto client = std::make_unique<TlsClient>(port_);
             client->send("GET /v1/ping HTTP/1.1\r\n");
             return client;
         }},
        {"inside the body",
         [&](int&) {
             auto client = std::make_unique<TlsClient>(port_);
             client->send(upload_head + "ten bytes.");
             return client;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        int fd = -1;
        auto client = c.open(fd);
        const std::uint16_t port = client ? client->port() : local_port(fd);
        // The client's reads give up after 20 s; the receiver's line comes before its close.
        if (client) {
            EXPECT_EQ(client->read_reply().raw, "") << "closed without a reply";
        } else {
            char byte = 0;
            EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed";
            ::close(fd);
        }
        const std::string console = ::testing::internal::GetCapturedStderr();
        const std::string line = "соединение 127.0.0.1:" + std::to_string(port) + ": " +
                                 describe_os_error(ETIMEDOUT) + "\n";
        EXPECT_NE(console.find(line), std::string::npos) << console;
    }
    EXPECT_FALSE(fs::exists(dir_ / "q.txt")) << "a body that never came is not stored";

    // A phone on a poor link sends a byte now and then; its chunk takes several times the
    // limit and is stored whole.
    TlsClient slow(port_);
    slow.send(upload_head.substr(0, upload_head.size() - 10));
    std::this_thread::sleep_for(limit / 4);
    slow.send(upload_head.substr(upload_head.size() - 10));
    const auto started = std::chrono::steady_clock::now();
    std::string sent;
    while (sent.size() < 100) {
        std::this_thread::sleep_for(limit / 10);
        const std::string piece = sent.size() % 20 == 0 ? "0123456789" : "abcdefghij";
        ASSERT_TRUE(slow.send(piece));
        sent += piece;
    }
    const HttpReply reply = slow.read_reply();
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(read_file(dir_ / "q.txt"), sent);
    EXPECT_GT(std::chrono::steady_clock::now() - started, limit) << "the chunk took longer than the limit";
}

// The first flight of a TLS client, for a peer that sends it in pieces of its own choosing.
std::string client_hello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_connect(ssl);  // wants the server's answer, with the hello written
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(std::max(size, 0L)));
    SSL_free(ssl);
    SSL_CTX_free(context);
    ERR_clear_error();
    return hello;
}

// True once the peer has closed a plain TCP connection (it never sends on one).
bool closed_by_peer(int fd) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(InProcess, AHandshakeOrHeadDrippedInIsClosedAtTheHeadLimitWhileABodyMayDrip) {
    // The idle limit stays at its minute: a byte every tenth of the head limit keeps it
    // from ever closing these, so only the total limit can.
    constexpr std::chrono::milliseconds limit = 1s;
    start({.head = limit});
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 20u);

    // One byte every tenth of the limit until the receiver closes, for at most ten times
    // the limit; true when it closed.
    const auto drip = [&](const std::function<bool(std::size_t)>& send_byte) {
        for (std::size_t i = 0; i < 100; ++i) {
            if (!send_byte(i)) return true;
            std::this_thread::sleep_for(limit / 10);
        }
        return false;
    };
    struct Case {
        const char* what;
        std::function<std::pair<std::uint16_t, bool>()> run;  // the client's port, and whether it was closed
    };
    const Case cases[] = {
        {"the handshake",
         [&] {
             const int fd = connect_tcp(port_);
             const bool closed = drip([&](std::size_t i) {
                 if (closed_by_peer(fd)) return false;
                 return ::send(fd, &hello[i % hello.size()], 1, MSG_NOSIGNAL) == 1;
             });
             const std::uint16_t port = local_port(fd);
             ::close(fd);
             return std::pair(port, closed);
         }},
        {"the head",
         [&] {
             TlsClient client(port_);
             const std::string start = "GET /v1/ping HTTP/1.1\r\nX-Padding: ";
             const bool closed = drip([&](std::size_t i) {
                 return client.idle_and_open() && client.send(i < start.size() ? start.substr(i, 1) : "a");
             });
             return std::pair(client.port(), closed);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        const auto [port, closed] = c.run();
        const std::string console = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed) << "still open after ten times the limit";
        const std::string line = "соединение 127.0.0.1:" + std::to_string(port) + ": заголовок не пришёл вовремя\n";
        EXPECT_NE(console.find(line), std::string::npos) << console;
    }

    // A head that comes at once lifts the limit: the body may drip for several times it.
    TlsClient slow(port_);
    ASSERT_TRUE(slow.send("POST /v1/session/" + session_->state().session_id +
                          "/file?name=drip.txt&size=30 HTTP/1.1\r\nx-token: " + token_ +
                          "\r\nContent-Length: 30\r\n\r\n"));
    std::string sent;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(limit / 10);
        sent += static_cast<char>('a' + i % 26);
        ASSERT_TRUE(slow.send(sent.substr(sent.size() - 1))) << "closed after " << i << " body bytes";
    }
    const HttpReply reply = slow.read_reply();
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(read_file(dir_ / "drip.txt"), sent);
}

// Resident memory of a process, in bytes.
std::uint64_t resident_bytes(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + 6)) * 1024;
}

// Waits until a process's resident memory has stopped moving.
std::uint64_t settled_resident_bytes(pid_t pid) {
    std::uint64_t last = resident_bytes(pid);
    for (int steady = 0, i = 0; steady < 3 && i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t now = resident_bytes(pid);
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// The receiver harness in a folder of its own, and its resident memory once it has settled
// after the start.
class ReceiverMemory : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        GTEST_SKIP() << "an instrumented receiver's memory says nothing about the real one's";
#endif
        work_ = fresh_folder("memory");
        harness_.emplace(work_);
        // The session's own check, which comes at its own time, is not the test's to pay for.
        ASSERT_TRUE(harness_->wait_for_self_check()) << harness_->console();
        before_ = settled_resident_bytes(harness_->pid());
    }
    void TearDown() override {
        harness_.reset();
        if (!work_.empty()) fs::remove_all(work_);
    }

    fs::path work_;
    std::optional<Harness> harness_;
    std::uint64_t before_ = 0;
};

TEST_F(ReceiverMemory, ABodyThatIsAnnouncedButNotSentCostsWhatArrived) {
    // Each announces the largest body allowed, sends one byte of it and stalls; none
    // carries a token.
    constexpr int stalled = 40;
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < stalled; ++i) {
        clients.push_back(std::make_unique<TlsClient>(harness_->port));
        clients.back()->send("POST /v1/session/" + harness_->session_id +
                             "/file?name=big.bin&size=67108864 HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nx");
    }
    const std::uint64_t after = settled_resident_bytes(harness_->pid());
    const std::uint64_t each = after > before_ ? (after - before_) / stalled : 0;
    // A TLS connection with its buffers costs some tens of KiB; the announced 64 MiB,
    // or even one huge page of it, must not be paid for.
    EXPECT_LT(each, 512u * 1024) << "bytes per stalled connection";
    for (const auto& client : clients) EXPECT_TRUE(client->idle_and_open());
}

TEST_F(ReceiverMemory, WhatACrowdTookGoesBackToTheSystemOnceItHasGone) {
    // Alone, and beside a phone on a slow link whose upload stays open throughout.
    for (const bool slow_upload_open : {false, true}) {
        SCOPED_TRACE(slow_upload_open ? "with a slow upload open" : "alone");
        std::unique_ptr<TlsClient> slow;
        if (slow_upload_open) {
            slow = std::make_unique<TlsClient>(harness_->port);
            slow->send(upload_request(harness_->session_id, "name=slow.bin&size=100", harness_->token(),
                                      std::string(100, 's'))
                           .substr(0, 200));
        }
        const std::uint64_t start = settled_resident_bytes(harness_->pid());
        std::uint64_t held = 0;
        {
            std::vector<std::unique_ptr<TlsClient>> crowd;
            for (int i = 0; i < 500; ++i) crowd.push_back(std::make_unique<TlsClient>(harness_->port));
            held = settled_resident_bytes(harness_->pid());
        }
        ASSERT_GT(held, start + 4 * 1024 * 1024) << "the crowd takes memory of its own";
        // The allocator would keep all of it for later; at least half goes back.
        EXPECT_TRUE(wait_for([&] { return resident_bytes(harness_->pid()) < start + (held - start) / 2; }))
            << "before the crowd " << start << " B, with it " << held << " B, after it "
            << resident_bytes(harness_->pid()) << " B";
        if (slow) {
            EXPECT_TRUE(slow->idle_and_open()) << "the slow upload is still waited for";
        }
    }
}

TEST(Hostile, OutOfDescriptorsTheAcceptLoopPausesAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime needs descriptors of its own for its checks: out of them,
    // an instrumented receiver reports faults that are not there.
    GTEST_SKIP() << "an instrumented receiver cannot run out of descriptors cleanly";
#endif
    const testing::ScratchFolder scratch("descriptors");
    const fs::path& work = scratch.path();
    {
        // Soft and hard limit alike, so that the receiver cannot raise it.
        Harness harness(work, {"prlimit", "--nofile=64:64"});
        // The session's own check would free a descriptor when it ends: after the descriptors
        // ran out, that would let one accept through and start a second run of failures.
        ASSERT_TRUE(harness.wait_for_self_check()) << harness.console();
        std::vector<int> idle;
        for (int i = 0; i < 100; ++i) {
            const int fd = connect_tcp(harness.port);
            if (fd >= 0) idle.push_back(fd);
        }
        ASSERT_TRUE(harness.console_has("accept: " + describe_os_error(EMFILE))) << harness.console();
        // With no descriptor coming free, every retry would fail the same way.
        std::this_thread::sleep_for(1500ms);
        const auto count_accept_lines = [&] {
            const std::string console = harness.console();
            std::size_t lines = 0;
            for (std::size_t at = console.find("accept: "); at != std::string::npos; at = console.find("accept: ", at + 1)) {
                ++lines;
            }
            return lines;
        };
        EXPECT_EQ(count_accept_lines(), 1u) << "one line per run of failures";

        for (const int fd : idle) ::close(fd);
        // Once the idle connections are gone, a phone is served again.
        EXPECT_TRUE(wait_for([&] {
            try {
                return round_trip(harness.port, "GET /v1/ping HTTP/1.1\r\n\r\n").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        })) << harness.console();
    }
}

}  // namespace
}  // namespace korvelund
