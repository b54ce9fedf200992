// The discovery query: its bytes, and its datagrams as seen by two loopback receivers
// standing in for the multicast group and the broadcast address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "../scratch_folder.hpp"
#include "server/lan/discovery.hpp"
#include "server/runtime/runtime.hpp"
#include "server/session/session.hpp"
#include "server/state/tokens.hpp"
#include "server/tls/policy.hpp"

namespace korvelund {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

const Bytes kPacket = bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x06, 0x5F, 0x76, 0x6F, 0x72, 0x6E, 0x61, 0x04, 0x5F, 0x74, 0x63, 0x70,
                                0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C, 0x00, 0x00, 0x0C, 0x00, 0x01});

TEST(Discovery, EncodesNamesAndTheQuestion) {
    const struct {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"local", bytes_of({5, 'l', 'o', 'c', 'a', 'l', 0})},
        {"local.", bytes_of({5, 'l', 'o', 'c', 'a', 'l', 0})},
        {"local...", bytes_of({5, 'l', 'o', 'c', 'a', 'l', 0})},
        {"a.b", bytes_of({1, 'a', 1, 'b', 0})},
        {"_vorna._tcp.local", Bytes(kPacket.begin() + 12, kPacket.begin() + 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_dns_name(c.name), c.wire);
    }
    EXPECT_EQ(build_discovery_packet(), kPacket);

    const auto destinations = discovery_destinations();
    ASSERT_EQ(destinations.size(), 2u);
    EXPECT_EQ(destinations[0].address().to_string(), "224.0.0.251");
    EXPECT_EQ(destinations[0].port(), 5353);
    EXPECT_EQ(destinations[1].address().to_string(), "255.255.255.255");
    EXPECT_EQ(destinations[1].port(), 5353);
}

// A UDP socket on 127.0.0.1 that stamps each datagram with the kernel's arrival time,
// so the order of datagrams on two sockets can be told apart.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    asio::ip::udp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Datagram {
    int listener = 0;               // index of the listener that got it
    std::chrono::nanoseconds at{};  // kernel arrival time
    std::uint16_t source_port = 0;
    std::string source_address;
    Bytes payload;
};

// Reads one waiting datagram, if any.
bool receive(int fd, int index, std::vector<Datagram>& out) {
    Bytes buffer(512);
    sockaddr_in from{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0) return false;
    Datagram d;
    d.listener = index;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            d.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
    }
    d.source_port = ntohs(from.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.source_address = text;
    buffer.resize(static_cast<std::size_t>(n));
    d.payload = std::move(buffer);
    out.push_back(std::move(d));
    return true;
}

// Collects datagrams on the listeners until `count` have come or the deadline passes.
std::vector<Datagram> collect(const std::vector<const Listener*>& listeners, std::size_t count,
                              Clock::duration limit) {
    std::vector<Datagram> seen;
    const auto deadline = Clock::now() + limit;
    while (seen.size() < count && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const Listener* l : listeners) fds.push_back({l->fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 200);
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            while (receive(listeners[i]->fd(), static_cast<int>(i), seen)) {
            }
        }
    }
    return seen;
}

// Runs the task body on its own runtime; the future becomes ready when it ends.
std::future<void> run_task(Runtime& runtime, std::vector<asio::ip::udp::endpoint> destinations) {
    return std::async(std::launch::async, [&runtime, destinations = std::move(destinations)] {
        block_on(runtime, discovery_task(destinations));
    });
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(Discovery, SendsSixAlternatingPairsAPauseApart) {
    Listener group, broadcast;
    Runtime runtime(1, 1);
    auto task = run_task(runtime, {group.endpoint(), broadcast.endpoint()});

    const auto seen = collect({&group, &broadcast}, 12, 30s);
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
    task.get();
    ASSERT_EQ(seen.size(), 12u);

    std::vector<Datagram> ordered = seen;
    std::ranges::sort(ordered, {}, &Datagram::at);
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const Datagram& d = ordered[i];
        EXPECT_EQ(d.listener, static_cast<int>(i % 2));
        EXPECT_EQ(d.payload, kPacket);
        EXPECT_EQ(d.source_address, "127.0.0.1");
        EXPECT_NE(d.source_port, 5353);
        EXPECT_NE(d.source_port, 0);
        EXPECT_EQ(d.source_port, ordered[0].source_port);
        if (i % 2 == 1) {
            EXPECT_LT(seconds(d.at - ordered[i - 1].at), 0.5);
        }
        if (i >= 2 && i % 2 == 0) {
            const double gap = seconds(d.at - ordered[i - 2].at);
            EXPECT_GT(gap, 1.4);
            EXPECT_LT(gap, 4.0);
        }
    }
    // Nothing more arrives after the sixth pair.
    std::vector<Datagram> extra;
    EXPECT_FALSE(receive(group.fd(), 0, extra) || receive(broadcast.fd(), 1, extra));
}

TEST(Discovery, FailedSendsNeitherEndTheCycleNorTheTask) {
    // The kernel refuses a datagram to port 0 at once, so these sends fail without leaving
    // the machine.
    const asio::ip::udp::endpoint refused{asio::ip::address_v4::loopback(), 0};
    Listener reachable;
    Runtime runtime(1, 1);
    const auto started = Clock::now();
    auto task = run_task(runtime, {refused, reachable.endpoint(), refused});

    const auto seen = collect({&reachable}, 6, 30s);
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
    task.get();
    const double lifetime = std::chrono::duration<double>(Clock::now() - started).count();

    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seconds(seen[i].at - seen[i - 1].at), 1.4);
    }
    // Six pauses of 1.5 s, the last one after the last pair.
    EXPECT_GT(lifetime, 8.9);
    EXPECT_LT(lifetime, 20.0);
}

TEST(Discovery, SessionStartsWhereNoQueryCanLeave) {
    // Inside the test namespace only loopback is up: the multicast and broadcast sends of
    // the real query fail, and the session must not care.
    install_tls_policy();
    const testing::ScratchFolder dir("discovery");
    Runtime runtime;
    auto started = block_on(runtime, start_receiver(runtime, dir.path()));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_NE(session_info(*started).port, 0);
}

}  // namespace
}  // namespace korvelund
