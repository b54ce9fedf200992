/*
 * Asks for the listener's port exclusively, through an option type giving the level, name, value
 * and size that set_option reads; failure lands in error, not an exception.
 */
#include "server/connection/listener_options.hpp"

#include <cstddef>

#include <winsock2.h>

namespace korvelund {

namespace {

// SO_EXCLUSIVEADDRUSE as a socket option in the runtime's terms.
class ExclusiveAddressUse {
public:
    template <class Protocol>
    int level(const Protocol&) const { return SOL_SOCKET; }
    template <class Protocol>
    int name(const Protocol&) const { return SO_EXCLUSIVEADDRUSE; }
    template <class Protocol>
    const void* data(const Protocol&) const { return &value_; }
    template <class Protocol>
    std::size_t size(const Protocol&) const { return sizeof value_; }

private:
    // Nonzero switches the option on; data hands out this member's address.
    int value_ = 1;
};

}  // namespace

void set_listener_address_options(asio::ip::tcp::acceptor& listener, asio::error_code& error) {
    listener.set_option(ExclusiveAddressUse(), error);
}

}  // namespace korvelund
