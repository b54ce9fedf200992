// Non-blocking send and receive on a connected TCP socket, for the TLS transport that lets
// the TLS library do its own socket I/O. Platform bodies: socket_io_linux.cpp, socket_io_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvelund {

struct SocketIo {
    enum class Kind { done, would_block, ended, failed };
    Kind kind = Kind::failed;
    std::size_t bytes = 0;  // done: how many bytes moved
    int os_error = 0;       // failed: the system's error number
};

// `handle` is the socket's native handle. A peer that has ended its sending side reads as `ended`.
SocketIo receive_some(std::uintptr_t handle, void* data, std::size_t size);

// Never raises a signal for a peer that has gone.
SocketIo send_some(std::uintptr_t handle, const void* data, std::size_t size);

}  // namespace korvelund
