// The address rule: which interface addresses a phone is told about, and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/lan/addresses.hpp"

namespace korvelund {
namespace {

// Builds an interface entry from a name and four octets, so each table row reads as a name plus a
// dotted address.
InterfaceAddress v4(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {std::move(name), std::array<std::uint8_t, 4>{a, b, c, d}};
}
// An entry with no four-octet address; in the table, such an entry named eth0 does not make its
// name preferred.
InterfaceAddress v6(std::string name) { return {std::move(name), std::nullopt}; }

TEST(PrivateAddresses, FollowTheRuleTable) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> pairs;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no preferred name: both kept, sorted",
         {v4("Ethernet", 192, 168, 1, 7), v4("Wi-Fi", 10, 0, 0, 5)},
         {"10.0.0.5", "192.168.1.7"}},
        {"eth0 wins over Wi-Fi", {v4("eth0", 10, 0, 0, 5), v4("Wi-Fi", 192, 168, 1, 7)}, {"10.0.0.5"}},
        {"en0 wins over wlan0", {v4("wlan0", 10, 0, 0, 5), v4("en0", 192, 168, 1, 7)}, {"192.168.1.7"}},
        {"enp3s0 counts as preferred", {v4("enp3s0", 172, 16, 0, 1), v4("wlan0", 10, 0, 0, 5)}, {"172.16.0.1"}},
        {"text order, not numeric order",
         {v4("x", 192, 168, 1, 2), v4("x", 192, 168, 1, 10), v4("y", 172, 20, 0, 1), v4("z", 192, 168, 0, 5)},
         {"172.20.0.1", "192.168.0.5", "192.168.1.10", "192.168.1.2"}},
        {"the same address twice is listed once", {v4("a", 10, 1, 1, 1), v4("b", 10, 1, 1, 1)}, {"10.1.1.1"}},
        {"outside the private ranges",
         {v4("a", 172, 15, 0, 1), v4("a", 172, 32, 0, 1), v4("a", 169, 254, 10, 20), v4("a", 127, 0, 0, 1),
          v4("a", 100, 64, 0, 1), v4("a", 8, 8, 8, 8), v6("a")},
         {"127.0.0.1"}},
        {"loopback and link-local only", {v4("lo", 127, 0, 0, 1), v4("eth0", 169, 254, 3, 4)}, {"127.0.0.1"}},
        {"nothing enumerated", {}, {"127.0.0.1"}},
        {"a preferred name with only IPv6 does not win", {v6("eth0"), v4("Wi-Fi", 10, 0, 0, 9)}, {"10.0.0.9"}},
        {"names compare case-sensitively", {v4("ETH0", 10, 0, 0, 1), v4("Eth1", 10, 0, 0, 2)},
         {"10.0.0.1", "10.0.0.2"}},
    };
    for (const auto& c : cases) {
        // Puts the row's description into any failure report, since one test runs every row.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(select_private_addresses(c.pairs), c.expected);
    }
}

TEST(PrivateAddresses, TheMachineAlwaysHasAtLeastOne) {
    // Runs on whatever interfaces the test machine has, so only non-emptiness can be checked, not
    // particular addresses.
    const auto list = private_ipv4_addresses();
    ASSERT_FALSE(list.empty());
}

}  // namespace
}  // namespace korvelund
