// The network front of a session: the accept loop with its peer filter, counter and
// connection log, and one TLS request/reply exchange per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

namespace korvelund {

struct ReceiverState;

// Accepts until cancelled; the listener closes with it.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<ReceiverState> state);

}  // namespace korvelund
