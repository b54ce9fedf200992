// The socket options of the session's listener that differ between platforms.
#pragma once

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

namespace korvelund {

// Set on the open listener before it is bound. On Linux the address may be reused, so a
// port whose old connections linger in TIME_WAIT can be bound again at once. On Windows
// that same option would let another socket bind the port over ours, so the listener asks
// for the port exclusively instead. Platform body: listener_options_linux.cpp,
// listener_options_windows.cpp.
void set_listener_address_options(asio::ip::tcp::acceptor& listener, asio::error_code& error);

}  // namespace korvelund
