/*
 * Maps a Linux socket's recv and send results onto SocketIo. Calls cut short by a signal are
 * retried, and sends use MSG_NOSIGNAL so that a gone peer shows as a failed send rather than a
 * signal.
 */
#include "server/tls/socket_io.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <sys/types.h>

namespace korvelund {

namespace {

// Must run right after the call, before anything else can overwrite errno.
SocketIo outcome_of(ssize_t result) {
    if (result > 0) return {SocketIo::Kind::done, static_cast<std::size_t>(result), 0};
    if (result == 0) return {SocketIo::Kind::ended, 0, 0};
    // Both names are checked because the platform may give them different values.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SocketIo::Kind::would_block, 0, 0};
    return {SocketIo::Kind::failed, 0, errno};
}

}  // namespace

SocketIo receive_some(std::uintptr_t handle, void* data, std::size_t size) {
    ssize_t result = 0;
    do {
        result = ::recv(static_cast<int>(handle), data, size, 0);
    } while (result < 0 && errno == EINTR);
    return outcome_of(result);
}

SocketIo send_some(std::uintptr_t handle, const void* data, std::size_t size) {
    ssize_t result = 0;
    do {
        result = ::send(static_cast<int>(handle), data, size, MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    // A send of zero bytes is not an end: the transport never asks for one.
    if (result == 0) return {SocketIo::Kind::done, 0, 0};
    return outcome_of(result);
}

}  // namespace korvelund
