// The network front of a session: the accept loop with its peer filter, counter and
// connection log, and one TLS request/reply exchange per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "server/tls/stream.hpp"

namespace korvelund {

struct ReceiverState;
class ServerTls;

inline constexpr std::size_t head_read_size = 4096;
inline constexpr std::size_t head_limit = 16384;
inline constexpr std::uint64_t body_limit = 67108864;  // 64 MiB, allowed itself
inline constexpr std::size_t body_read_size = 65536;

inline constexpr std::string_view chunk_too_large_body = R"({"error":"chunk too large"})";
inline constexpr std::string_view request_failed_body = R"({"error":"request failed"})";

// Accepts until cancelled; the listener closes with it.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<ServerTls> tls,
                                  std::shared_ptr<ReceiverState> state);

// Serves the one request of an admitted connection; its only report is a console line.
// The handshake and the head must be in within the head time limit of `accepted`.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        TlsStream::Clock::time_point accepted, std::shared_ptr<SSL_CTX> tls,
                                        std::shared_ptr<ReceiverState> state);

// Writes the head and the body and returns once every byte is on the socket.
asio::awaitable<asio::error_code> write_json_response(TlsStream& stream, std::uint16_t status,
                                                      std::string_view body);

// The offset just after the first CR LF CR LF.
std::optional<std::size_t> find_head_end(std::string_view bytes);

// An optional single "+" then ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value);

// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; for IPv6 ::1, fc00::/7 and fe80::/10.
bool is_admitted_peer(const asio::ip::address& address);

// "OK", "Unauthorized", "Forbidden", "Not Found", "Conflict", "Payload Too Large", else "Error".
std::string_view reason_phrase(std::uint16_t status);

std::string format_response_head(std::uint16_t status, std::size_t body_length);

// a.b.c.d:port
std::string format_peer(const asio::ip::tcp::endpoint& peer);

// Failures of an accept that an immediate retry cannot cure: the process or the system is
// out of descriptors, or the system is out of buffer space or memory.
bool is_lasting_accept_failure(const asio::error_code& error);

}  // namespace korvelund
