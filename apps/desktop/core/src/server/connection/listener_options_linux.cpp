/*
 * Lets the listener's address be reused; a failure is reported through error, not thrown.
 */
#include "server/connection/listener_options.hpp"

namespace korvelund {

void set_listener_address_options(asio::ip::tcp::acceptor& listener, asio::error_code& error) {
    listener.set_option(asio::socket_base::reuse_address(true), error);
}

}  // namespace korvelund
