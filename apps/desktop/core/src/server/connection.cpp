#include "server/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "server/receiver_state.hpp"

namespace korvelund {

// Placeholder until connection handling is written: accepts and closes at once.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context>,
                                  std::shared_ptr<ReceiverState>) {
    for (;;) {
        auto [error, socket] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) co_return;
    }
}

}  // namespace korvelund
