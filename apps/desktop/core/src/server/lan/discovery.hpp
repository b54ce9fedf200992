// The discovery query: a DNS question for the receiver's service type, sent a few times
// to the multicast DNS group and the broadcast address when a session starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace korvelund {

class Runtime;

// The DNS wire form of a dotted name: length-prefixed labels, then a zero byte.
std::vector<std::uint8_t> encode_dns_name(std::string_view name);

// The 35-byte PTR question for "_vorna._tcp.local".
std::vector<std::uint8_t> build_discovery_packet();

// 224.0.0.251:5353 and 255.255.255.255:5353, in this order.
std::vector<asio::ip::udp::endpoint> discovery_destinations();

// Six cycles of one datagram to each destination, 1.5 s after each cycle; every failure is
// ignored and nothing is reported. Tests pass loopback destinations.
asio::awaitable<void> discovery_task(std::vector<asio::ip::udp::endpoint> destinations);

// Starts discovery_task on the real destinations as a detached task.
void spawn_discovery(Runtime& runtime);

}  // namespace korvelund
