// The machine's private IPv4 addresses, under which phones on the local network reach it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvelund {

// One (interface name, address) pair of the platform's enumeration. IPv6 addresses carry
// no octets here: the receiver never lists them.
struct InterfaceAddress {
    std::string name;
    std::optional<std::array<std::uint8_t, 4>> ipv4;
};

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& octets);

// The address rule: private IPv4 only; interfaces named "en..." or "eth..." win when they
// have any; sorted by text, without duplicates; "127.0.0.1" when nothing is left.
std::vector<std::string> select_private_addresses(const std::vector<InterfaceAddress>& pairs);

// Every (interface name, address) pair of the machine, IPv4 and IPv6; nullopt on failure.
// Platform body: addresses_linux.cpp, addresses_windows.cpp.
std::optional<std::vector<InterfaceAddress>> enumerate_interface_addresses();

// select_private_addresses over the machine's interfaces; never empty, never fails.
std::vector<std::string> private_ipv4_addresses();

}  // namespace korvelund
