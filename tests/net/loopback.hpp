// Plain TCP to loopback and the process environment, for tests that run on Linux and,
// under wine, on Windows.
#pragma once

#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korvelund::testing {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle no_socket = INVALID_SOCKET;
inline void close_socket(SocketHandle socket) { ::closesocket(socket); }
#else
using SocketHandle = int;
inline constexpr SocketHandle no_socket = -1;
inline void close_socket(SocketHandle socket) { ::close(socket); }
#endif

// Sockets usable, and a peer that closes does not end the process.
inline void prepare_sockets() {
#ifdef _WIN32
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
#else
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// A blocking connection to 127.0.0.1:port; no_socket when refused.
inline SocketHandle connect_loopback(std::uint16_t port) {
    const SocketHandle socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket == no_socket) return no_socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(socket);
        return no_socket;
    }
    return socket;
}

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

}  // namespace korvelund::testing
