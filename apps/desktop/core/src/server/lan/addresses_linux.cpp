// Interface enumeration on Linux and other systems with getifaddrs.
#include "server/lan/addresses.hpp"

#include <cstring>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace korvelund {

std::optional<std::vector<InterfaceAddress>> enumerate_interface_addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> pairs;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Entries such as interfaces without an address carry a null ifa_addr.
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            std::array<std::uint8_t, 4> octets{};
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // sin_addr is in network order, so the first byte copied is the first dotted octet.
            std::memcpy(octets.data(), &in->sin_addr, 4);
            pairs.push_back({entry->ifa_name, octets});
        } else if (family == AF_INET6) {
            // IPv6 entries keep the name but carry no octets.
            pairs.push_back({entry->ifa_name, std::nullopt});
        }
    }
    // Freed only after every name has been copied into a std::string.
    freeifaddrs(list);
    return pairs;
}

}  // namespace korvelund
