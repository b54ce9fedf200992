// Interface enumeration on Windows: the IP Helper adapter-address query, both families,
// paired with each adapter's friendly name.
#include "server/lan/addresses.hpp"

#include "server/base/utf8.hpp"

#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace korvelund {

namespace {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(const wchar_t* text) {
    std::string out;
    auto put = [&out](char32_t c) { append_utf8(out, c); };
    for (const wchar_t* p = text; p != nullptr && *p != 0; ++p) {
        // Read as 16 bits through char16_t, so a unit never sign-extends or exceeds 0xFFFF.
        const char32_t unit = static_cast<char16_t>(*p);
        // A high surrogate followed by a low one forms one scalar: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. When p[1] is the terminator, the check fails and the unit
        // becomes U+FFFD.
        if (unit >= 0xd800 && unit <= 0xdbff && p[1] >= 0xdc00 && p[1] <= 0xdfff) {
            put(0x10000 + ((unit - 0xd800) << 10) + (static_cast<char16_t>(p[1]) - 0xdc00));
            ++p;
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            put(0xfffd);
        } else {
            put(unit);
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> enumerate_interface_addresses() {
    // The first try uses a 16 KiB buffer; ERROR_BUFFER_OVERFLOW writes the needed size into
    // `size`, and the loop retries with it, at most four calls in all.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Any other error, or an overflow on every try, gives nullopt.
    if (result != NO_ERROR) return std::nullopt;

    std::vector<InterfaceAddress> pairs;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        // Converted once per adapter and shared by all of its addresses.
        const std::string name = utf8_from_wide(adapter->FriendlyName);
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr) continue;
            if (address->sa_family == AF_INET) {
                std::array<std::uint8_t, 4> octets{};
                std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
                pairs.push_back({name, octets});
            } else if (address->sa_family == AF_INET6) {
                pairs.push_back({name, std::nullopt});
            }
        }
    }
    return pairs;
}

}  // namespace korvelund
