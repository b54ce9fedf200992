/*
 * Filters the enumerated interface pairs down to the private IPv4 addresses in dotted form, with
 * loopback as the fallback.
 */
#include "server/lan/addresses.hpp"

#include <algorithm>

namespace korvelund {

bool is_private_ipv4(const std::array<std::uint8_t, 4>& o) {
    return o[0] == 10 || (o[0] == 172 && (o[1] & 0xf0) == 16) || (o[0] == 192 && o[1] == 168);
}

namespace {

std::string dotted(const std::array<std::uint8_t, 4>& o) {
    return std::to_string(o[0]) + '.' + std::to_string(o[1]) + '.' + std::to_string(o[2]) + '.' +
           std::to_string(o[3]);
}

bool is_preferred_interface(const std::string& name) {
    return name.starts_with("en") || name.starts_with("eth");
}

}  // namespace

std::vector<std::string> select_private_addresses(const std::vector<InterfaceAddress>& pairs) {
    std::vector<std::string> preferred;
    std::vector<std::string> other;
    for (const auto& pair : pairs) {
        if (!pair.ipv4 || !is_private_ipv4(*pair.ipv4)) continue;
        (is_preferred_interface(pair.name) ? preferred : other).push_back(dotted(*pair.ipv4));
    }
    std::vector<std::string> kept = preferred.empty() ? std::move(other) : std::move(preferred);
    std::sort(kept.begin(), kept.end());
    // unique drops only adjacent repeats, which is why the sort comes first.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    if (kept.empty()) kept.emplace_back("127.0.0.1");
    return kept;
}

std::vector<std::string> private_ipv4_addresses() {
    return select_private_addresses(enumerate_interface_addresses().value_or(std::vector<InterfaceAddress>{}));
}

}  // namespace korvelund
