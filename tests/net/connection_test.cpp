// One connection, one request: the console and log lines of a connection, how a head or
// body that ends early or runs long is handled, and the body framing rules. The receiver
// runs as the harness process, so its console can be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/state/tokens.hpp"
#include "upload_client.hpp"

namespace korvelund {
namespace {

using namespace korvelund::testing;

// Each test gets a fresh work folder named from part of a new token, and a Harness started on it.
// TearDown resets the harness before removing the folder, so the receiver has stopped using it.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = std::filesystem::temp_directory_path() / ("korvelund-connection-" + new_token().substr(0, 8));
        harness_.emplace(work_);
    }
    void TearDown() override {
        harness_.reset();
        std::filesystem::remove_all(work_);
    }

    // Builds the console line expected for a connection from its local port, in the "соединение
    // host:port: text" form.
    std::string line_for(std::uint16_t port, const std::string& text) {
        return "соединение 127.0.0.1:" + std::to_string(port) + ": " + text + "\n";
    }

    std::filesystem::path work_;
    std::optional<Harness> harness_;
};

TEST_F(Connection, EachAdmittedConnectionIsCountedPrintedAndLogged) {
    // The self-check's peer address is the base the counts of the two pings are measured against.
    const auto self_check = harness_->wait_for_self_check();
    ASSERT_TRUE(self_check) << harness_->console();
    std::uint16_t ports[2];
    for (auto& port : ports) {
        TlsClient client(harness_->port);
        port = client.port();
        client.send("GET /v1/ping HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_reply().body, R"({"ok":true})");
    }
    const std::string console = harness_->console();
    const auto count_of = [&](const std::string& peer) -> long {
        const std::string prefix = "подключение от " + peer + " (всего ";
        const std::size_t at = console.find(prefix);
        if (at == std::string::npos) return -1;
        // stol reads the digits after "(всего " and stops at the first non-digit, giving the
        // running total printed for that connection.
        return std::stol(console.substr(at + prefix.size()));
    };
    const auto peer = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    ASSERT_GT(count_of(*self_check), 0) << console;
    // Each ping's count must be one above the previous: a self-check at 3 gives 4 for the first
    // ping and 5 for the second.
    EXPECT_EQ(count_of(peer(ports[0])), count_of(*self_check) + 1) << console;
    EXPECT_EQ(count_of(peer(ports[1])), count_of(peer(ports[0])) + 1) << console;
    EXPECT_EQ(console.find("соединение 127.0.0.1:" + std::to_string(ports[0])), std::string::npos)
        << "a served connection reports nothing more";

    // The log is written off the connections' way: its lines may come just after the replies.
    EXPECT_TRUE(wait_for([&] {
        return std::ranges::all_of(ports, [&](std::uint16_t port) {
            return harness_->connection_log().find(" 127.0.0.1:" + std::to_string(port) + "\n") != std::string::npos;
        });
    }));
    const std::string log = harness_->connection_log();
    for (const auto port : ports) {
        const std::string tail = " 127.0.0.1:" + std::to_string(port) + "\n";
        const std::size_t at = log.find(tail);
        ASSERT_NE(at, std::string::npos) << log;
        // A log line runs from just after the previous newline to the peer text; its leading
        // number is read as Unix seconds.
        const std::size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const std::uint64_t seconds = std::stoull(log.substr(start, at - start));
        EXPECT_LE(seconds, unix_now());
        // Together with the check above, the logged time must lie within the last 60 seconds and
        // not in the future.
        EXPECT_GE(seconds + 60, unix_now());
    }
}

TEST_F(Connection, AFolderThatStopsAnsweringHoldsUpNoConnectionAndTheLogCatchesUpInOrder) {
    // Opening a fifo that nobody reads waits, as a file system that has stopped answering
    // (a network share gone quiet) makes every call on the folder wait.
    // Once the session's own check is logged, nothing but this test's connections writes
    // to the log.
    ASSERT_TRUE(harness_->wait_for_self_check()) << harness_->console();
    // Replacing the log with a fifo makes the receiver's append block on open until a reader
    // appears.
    const std::filesystem::path log = harness_->folder() / ".connections.log";
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

    constexpr int pings = 5;
    std::vector<std::uint16_t> ports;
    // Every ping must still be answered while the append waits. A wrong reply or an exception
    // stops the loop early, so the size check below shows how many got through.
    for (int i = 0; i < pings; ++i) {
        try {
            TlsClient client(harness_->port);
            client.send("GET /v1/ping HTTP/1.1\r\n\r\n");
            if (client.read_reply().body != R"({"ok":true})") break;
            ports.push_back(client.port());
        } catch (const std::exception&) {
            break;  // the handshake waited 20 s in vain
        }
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(pings)) << "pings answered while the log waits";

    // Once the folder answers again, every line arrives, in the order of the connections.
    const int reader = ::open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string lines;
    const auto logged_at = [&](std::uint16_t port) { return lines.find(" 127.0.0.1:" + std::to_string(port) + "\n"); };
    EXPECT_TRUE(wait_for([&] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<std::size_t>(got));
        return std::ranges::all_of(ports, [&](std::uint16_t port) { return logged_at(port) != std::string::npos; });
    })) << lines;
    // Each connection's line must come before the next connection's line in the text read.
    for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_LT(logged_at(ports[i - 1]), logged_at(ports[i])) << lines;
    harness_->stop();  // before the fifo loses its reader
    ::close(reader);
}

// A receiver told to end ends however its folder does. With the connection log's append
// stuck on a folder that does not answer, it ends soon after SIGTERM and the append is
// left; when the folder answers within the teardown's grace, the lines queued behind that
// append are written before it ends.
TEST_F(Connection, SigtermEndsTheReceiverWhetherOrNotTheFolderAnswers) {
    // In the first pass the test never opens the fifo, so the receiver must end on SIGTERM with
    // its append still stuck. In the second pass the fifo is opened right after the signal.
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "the folder answers once the receiver is told to end" : "the folder never answers");
        // The first pass stopped the previous receiver, so a new harness is started on the same
        // folder.
        if (answers) harness_.emplace(work_);
        const std::filesystem::path log = harness_->folder() / ".connections.log";
        std::filesystem::remove(log);
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < 3; ++i) {
            TlsClient client(harness_->port);
            client.send("GET /v1/ping HTTP/1.1\r\n\r\n");
            ASSERT_EQ(client.read_reply().body, R"({"ok":true})");
            ports.push_back(client.port());
        }

        ::kill(harness_->pid(), SIGTERM);
        // The fifo is opened only in the answering pass, after the signal, so the queued lines
        // drain during the shutdown grace.
        const int reader = answers ? ::open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
        // stop waits at most 30 s and returns the wait status; in both passes the receiver must
        // exit normally with code 0.
        const int status = harness_->stop(30s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        if (answers) {
            std::string lines;
            char buffer[4096];
            // The test holds the write side itself, so once the queue is empty read returns -1
            // rather than 0, and the loop ends.
            for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
                lines.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(reader);
            for (const auto port : ports) {
                EXPECT_NE(lines.find(" 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << lines;
            }
        }
        // Removing the fifo leaves the folder free for the next pass to create its own.
        std::filesystem::remove(log);
    }
}

// Each case ends the connection before a complete request. It must get no reply and leave exactly
// one console line for its port.
TEST_F(Connection, AConnectionThatEndsWithoutARequestLeavesOneLine) {
    struct Case {
        const char* what;
        std::function<void(TlsClient&)> act;
        std::string text;  // empty: the TLS library's own text, whatever it is
    };
    // The request line is 23 bytes, and "X-Pad: " plus the line end are 9 more, so 16384 - 32
    // padding bytes make a head of exactly 16384 bytes with no blank line.
    const std::string padded_head = "GET /v1/ping HTTP/1.1\r\nX-Pad: " + std::string(16384 - 32, 'p') + "\r\n";
    ASSERT_EQ(padded_head.size(), 16384u);
    const Case cases[] = {
        {"close-notify before the blank line",
         [](TlsClient& c) {
             c.send("GET /v1/ping HTTP/1.1\r\n");
             c.close_notify();
         },
         "соединение закрыто до заголовков"},
        {"close-notify at once", [](TlsClient& c) { c.close_notify(); }, "соединение закрыто до заголовков"},
        {"head that passes 16384 bytes without its end",
         [&](TlsClient& c) {
             // The padded head fills the limit; the next header passes 16384 bytes with still no
             // end, so the head is refused.
             c.send(padded_head);
             c.send("X-More: still no end\r\n");
         },
         "слишком большой заголовок"},
        {"TCP dropped without close-notify",
         [](TlsClient& c) {
             c.send("GET /v1/ping HTTP/1.1\r\n");
             // With TCP dropped before close-notify, the TLS library reports the failure. Only its
             // text being non-empty and different from the orderly-close text is checked.
             c.drop();
         },
         ""},
        {"body cut off without close-notify",
         [](TlsClient& c) {
             c.send("POST /v1/ping HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
             c.drop();
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsClient client(harness_->port);
        const std::uint16_t port = client.port();
        c.act(client);
        EXPECT_EQ(client.read_reply().raw, "") << "no reply";
        const std::string prefix = "соединение 127.0.0.1:" + std::to_string(port) + ": ";
        ASSERT_TRUE(harness_->console_has(prefix)) << harness_->console();
        const std::string console = harness_->console();
        const std::size_t at = console.find(prefix);
        // Takes the text from just after the prefix to the end of that line.
        const std::string text = console.substr(at + prefix.size(), console.find('\n', at) - at - prefix.size());
        if (c.text.empty()) {
            EXPECT_NE(text, "соединение закрыто до заголовков");
            EXPECT_FALSE(text.empty());
        } else {
            EXPECT_EQ(text, c.text);
        }
        // Searching again from just past the first match must find nothing.
        EXPECT_EQ(console.find(prefix, at + 1), std::string::npos) << "exactly one line";
    }

    // A plain TCP connection that never starts TLS is counted, and ends in the TLS library's text.
    const int fd = connect_tcp(harness_->port);
    const std::uint16_t plain_port = local_port(fd);
    ::close(fd);
    EXPECT_TRUE(harness_->console_has("соединение 127.0.0.1:" + std::to_string(plain_port) + ": "));
    EXPECT_TRUE(harness_->console_has("подключение от 127.0.0.1:" + std::to_string(plain_port) + " "));
}

// The limit is judged only after a read that still lacks the end. Here the 16384 bytes are
// followed by the blank line, so the head is accepted.
TEST_F(Connection, AHeadWhoseEndComesInTheReadPastTheLimitIsAccepted) {
    const std::string padded_head = "GET /v1/ping HTTP/1.1\r\nX-Pad: " + std::string(16384 - 32, 'p') + "\r\n";
    TlsClient client(harness_->port);
    client.send(padded_head);  // exactly 16384 bytes, no end yet: one more read follows
    client.send("\r\n");
    EXPECT_EQ(client.read_reply().status, 200);
}

// 67108865 is 64 x 1048576 + 1, one byte over 64 MiB. The 413 must follow from the announced
// length alone, with no body sent and no file created.
TEST_F(Connection, AnAnnouncedBodyOver64MiBIsRefusedUnread) {
    TlsClient client(harness_->port);
    client.send("POST /v1/session/" + harness_->session_id + "/file?name=big&size=67108865 HTTP/1.1\r\n"
                "x-token: " + harness_->token() + "\r\nContent-Length: 67108865\r\n\r\n");
    EXPECT_EQ(client.read_reply().raw,
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
              "Connection: close\r\n\r\n{\"error\":\"chunk too large\"}");
    EXPECT_FALSE(std::filesystem::exists(harness_->folder() / "big"));
}

// The stored size is what actually arrived, not the announced length. Extra bytes are kept, and an
// invalid, negative or missing length still stores the 5 or 8 bytes sent. An orderly close ends
// the body early. "post" and PUT still get 200 but store nothing.
TEST_F(Connection, BodyFramingFollowsContentLengthButNeverCuts) {
    struct Case {
        const char* what;
        std::string method;
        std::string length_header;  // empty: none
        std::string sent_body;
        bool close_notify_after;
        std::uint64_t stored;
    };
    const Case cases[] = {
        {"exact", "POST", "Content-Length: 12", "twelve bytes", false, 12},
        {"plus sign", "POST", "content-length: +12", "twelve bytes", false, 12},
        {"more than announced came with the head", "POST", "Content-Length: 10", std::string(50, 'm'), false, 50},
        {"invalid length", "POST", "Content-Length: 12abc", "five!", false, 5},
        {"negative length", "POST", "Content-Length: -1", "five!", false, 5},
        {"no length", "POST", "", "chunked?", false, 8},
        {"ended in order before the length", "POST", "Content-Length: 100", "forty", true, 5},
        {"lower-case method", "post", "Content-Length: 5", "ignored", false, 0},
        {"PUT", "PUT", "Content-Length: 5", "ignored", false, 0},
    };
    // Each case writes its own file, framing0, framing1 and so on, so sizes from different cases
    // are never mixed.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "framing" + std::to_string(n++);
        TlsClient client(harness_->port);
        std::string request = c.method + " /v1/session/" + harness_->session_id + "/file?name=" + name +
                              "&size=1000 HTTP/1.1\r\nx-token: " + harness_->token() + "\r\n";
        if (!c.length_header.empty()) request += c.length_header + "\r\n";
        client.send(request + "\r\n" + c.sent_body);
        if (c.close_notify_after) client.close_notify();
        const HttpReply reply = client.read_reply();
        ASSERT_EQ(reply.status, 200) << reply.raw;
        // Both the reply's "written" field and the file on disk must equal the expected stored
        // size.
        EXPECT_EQ(nlohmann::json::parse(reply.body).at("written"), c.stored);
        EXPECT_EQ(std::filesystem::file_size(harness_->folder() / name), c.stored);
    }
}

// A client idle after its handshake must not hold up others, and a second request on the same
// connection must not be served.
TEST_F(Connection, OneRequestPerConnectionAndAnIdleClientWaitsAlone) {
    TlsClient idle(harness_->port);  // handshake done, then silence

    TlsClient twice(harness_->port);
    // Two requests go in one send, the first asking for keep-alive; exactly one reply must come
    // back before the connection closes.
    twice.send("GET /v1/ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /v1/ping HTTP/1.1\r\n\r\n");
    const HttpReply reply = twice.read_reply();
    EXPECT_EQ(reply.body, R"({"ok":true})") << "one reply, then the connection closes";

    // The idle client must still be connected, with no closing line printed for its port.
    EXPECT_TRUE(idle.idle_and_open());
    EXPECT_EQ(harness_->console().find("соединение 127.0.0.1:" + std::to_string(idle.port())), std::string::npos);
}

}  // namespace
}  // namespace korvelund
