#include "server/discovery.hpp"

#include "server/runtime.hpp"

namespace korvelund {

// Placeholder until the query itself is written: the session starts it and it ends at once.
std::vector<std::uint8_t> encode_dns_name(std::string_view) { return {}; }
std::vector<std::uint8_t> build_discovery_packet() { return {}; }
std::vector<asio::ip::udp::endpoint> discovery_destinations() { return {}; }
asio::awaitable<void> discovery_task(std::vector<asio::ip::udp::endpoint>) { co_return; }
void spawn_discovery(Runtime& runtime) { runtime.spawn_detached(discovery_task(discovery_destinations())); }

}  // namespace korvelund
