/*
 * Maps Winsock recv and send results onto SocketIo, with lengths cut to what Winsock's int
 * parameter can hold; a zero-byte send counts as done, as on Linux.
 */
#include "server/tls/socket_io.hpp"

#include <algorithm>
#include <climits>

#include <winsock2.h>

namespace korvelund {

namespace {

SocketIo outcome_of(int result) {
    if (result > 0) return {SocketIo::Kind::done, static_cast<std::size_t>(result), 0};
    if (result == 0) return {SocketIo::Kind::ended, 0, 0};
    // Read at once, before another Winsock call can replace the thread's last error.
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return {SocketIo::Kind::would_block, 0, 0};
    return {SocketIo::Kind::failed, 0, error};
}

// A request over INT_MAX moves at most INT_MAX bytes, and the caller sees fewer bytes done than it
// asked for.
int clamp_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

SocketIo receive_some(std::uintptr_t handle, void* data, std::size_t size) {
    return outcome_of(::recv(static_cast<SOCKET>(handle), static_cast<char*>(data), clamp_size(size), 0));
}

SocketIo send_some(std::uintptr_t handle, const void* data, std::size_t size) {
    const int result = ::send(static_cast<SOCKET>(handle), static_cast<const char*>(data), clamp_size(size), 0);
    if (result == 0) return {SocketIo::Kind::done, 0, 0};
    return outcome_of(result);
}

}  // namespace korvelund
