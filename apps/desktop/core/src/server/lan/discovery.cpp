#include "server/lan/discovery.hpp"

#include <chrono>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/runtime/runtime.hpp"

namespace korvelund {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServiceType = "_vorna._tcp.local";
constexpr std::uint16_t kMdnsPort = 5353;
constexpr int kCycles = 6;
constexpr auto kPause = 1s + 500'000'000ns;

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

}  // namespace

std::vector<std::uint8_t> encode_dns_name(std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    std::vector<std::uint8_t> out;
    out.reserve(name.size() + 2);
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        // Callers pass labels of 1 to 63 bytes; the length byte is taken as it comes.
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> build_discovery_packet() {
    std::vector<std::uint8_t> packet;
    append_u16(packet, 0);  // id
    append_u16(packet, 0);  // flags: a standard query, recursion not desired
    append_u16(packet, 1);  // one question
    append_u16(packet, 0);  // no answers
    append_u16(packet, 0);  // no authority records
    append_u16(packet, 0);  // no additional records
    const auto name = encode_dns_name(kServiceType);
    packet.insert(packet.end(), name.begin(), name.end());
    append_u16(packet, 12);  // PTR
    append_u16(packet, 1);   // IN, unicast-response bit clear
    return packet;
}

std::vector<asio::ip::udp::endpoint> discovery_destinations() {
    return {
        {asio::ip::make_address_v4("224.0.0.251"), kMdnsPort},
        {asio::ip::address_v4::broadcast(), kMdnsPort},
    };
}

asio::awaitable<void> discovery_task(std::vector<asio::ip::udp::endpoint> destinations) {
    using asio::experimental::as_tuple;
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor);
    std::error_code error;
    socket.open(asio::ip::udp::v4(), error);
    if (error) co_return;
    socket.bind({asio::ip::address_v4::any(), 0}, error);
    if (error) co_return;
    // Without it the limited broadcast is refused; with it refused anyway, the multicast
    // send still goes.
    socket.set_option(asio::socket_base::broadcast(true), error);

    const std::vector<std::uint8_t> packet = build_discovery_packet();
    asio::steady_timer pause(executor);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        for (const auto& destination : destinations) {
            // A network without a route to the group or the broadcast address is normal here.
            auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(packet), destination,
                                                                    as_tuple(asio::use_awaitable));
            (void)send_error;
            (void)sent;
        }
        pause.expires_after(kPause);
        auto [wait_error] = co_await pause.async_wait(as_tuple(asio::use_awaitable));
        if (wait_error == asio::error::operation_aborted) co_return;
    }
}

void spawn_discovery(Runtime& runtime) { runtime.spawn_detached(discovery_task(discovery_destinations())); }

}  // namespace korvelund
