// The socket calls under the TLS transport: what a receive or a send reports for data,
// an empty non-blocking socket, an orderly end and a peer that has gone. A send to a
// gone peer must come back as an error: a raised SIGPIPE would end this test process.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "server/tls/socket_io.hpp"

namespace korvelund {
namespace {

struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    }
    ~SocketPair() {
        for (const int fd : ends) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::uintptr_t ours() const { return static_cast<std::uintptr_t>(ends[0]); }
    void close_peer() {
        ::close(ends[1]);
        ends[1] = -1;
    }
};

TEST(SocketIo, ReceiveReportsBytesThenWouldBlockThenTheEnd) {
    SocketPair pair;
    char buffer[16] = {};
    EXPECT_EQ(receive_some(pair.ours(), buffer, sizeof buffer).kind, SocketIo::Kind::would_block);

    ASSERT_EQ(::write(pair.ends[1], "hello", 5), 5);
    const SocketIo got = receive_some(pair.ours(), buffer, sizeof buffer);
    EXPECT_EQ(got.kind, SocketIo::Kind::done);
    EXPECT_EQ(std::string(buffer, got.bytes), "hello");

    pair.close_peer();
    EXPECT_EQ(receive_some(pair.ours(), buffer, sizeof buffer).kind, SocketIo::Kind::ended);
}

TEST(SocketIo, SendMovesBytesAndReportsAGonePeerAsAnError) {
    SocketPair pair;
    const SocketIo sent = send_some(pair.ours(), "abc", 3);
    EXPECT_EQ(sent.kind, SocketIo::Kind::done);
    EXPECT_EQ(sent.bytes, 3u);

    // A full buffer asks the caller to wait instead of blocking.
    const std::string filler(1 << 16, 'f');
    SocketIo io = sent;
    for (int i = 0; i < 1024 && io.kind == SocketIo::Kind::done; ++i) {
        io = send_some(pair.ours(), filler.data(), filler.size());
    }
    EXPECT_EQ(io.kind, SocketIo::Kind::would_block);

    pair.close_peer();
    const SocketIo failed = send_some(pair.ours(), "abc", 3);
    EXPECT_EQ(failed.kind, SocketIo::Kind::failed);
    EXPECT_EQ(failed.os_error, EPIPE);
}

}  // namespace
}  // namespace korvelund
