// A server-side TLS session over a connected TCP socket in which the TLS library reads and
// writes the socket itself, through a small BIO of our own: records go from the socket
// straight into the library's buffer, with no intermediate memory BIO and no extra copy.
// The task waits for the socket only when the library has run out of bytes or room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include <openssl/ssl.h>

namespace korvelund {

// Errors read as the stream of the async runtime reports them: a close-notify from the
// peer is `asio::error::eof`; a TCP end without it is `asio::ssl::error::stream_truncated`;
// socket failures are system errors; the TLS library's own failures carry its first
// queued error in the TLS error category. The stream never sends a close-notify.
//
// A wait for the socket that lasts longer than the idle limit ends with
// `asio::error::timed_out`: a peer that stops sending in the handshake, the head or the
// body is let go, while one that keeps sending, however slowly, never is. A wait still
// in progress at the deadline ends the same way, however steadily the peer sends, until
// the deadline is lifted. The stream's methods and its destructor must run on the
// socket's executor, which must be serial.
class TlsStream {
public:
    using Clock = std::chrono::steady_clock;

    // On failure `error` holds the TLS library's error and the stream must not be used.
    TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, std::chrono::milliseconds idle_limit,
              Clock::time_point deadline, asio::error_code& error);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // From here on only the idle limit bounds a wait.
    void lift_deadline();

    // True once a wait has ended for the deadline rather than for the idle limit.
    bool deadline_passed() const;

    asio::awaitable<asio::error_code> handshake();

    // Bytes of at most one TLS record, waiting until there are some.
    asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);

    // Fills `buffer` with records until at least `at_least` bytes have come; the last
    // record may bring more, up to the buffer's size.
    asio::awaitable<std::pair<asio::error_code, std::size_t>> read_at_least(asio::mutable_buffer buffer,
                                                                             std::size_t at_least);

    // Returns once every byte is on the socket.
    asio::awaitable<asio::error_code> write_all(asio::const_buffer bytes);

    // What the BIO saw on the socket, which the error mapping needs, and the library's
    // small writes held back for one send.
    struct SocketState {
        std::uintptr_t handle = 0;  // the socket's native handle, whatever its type on the platform
        bool peer_ended = false;
        int os_error = 0;
        std::string held_back;
        std::size_t sent = 0;  // bytes of `held_back` already on the socket
    };

private:
    enum class Call { accept, read, write };
    struct Step {
        asio::error_code error;
        std::size_t bytes = 0;
    };

    struct IdleWatch;

    asio::awaitable<Step> perform(Call call, void* data, std::size_t size);
    asio::awaitable<asio::error_code> send_held_back();
    asio::awaitable<asio::error_code> wait_for_socket(asio::socket_base::wait_type wait);
    asio::error_code failure(int kind);

    asio::ip::tcp::socket socket_;
    std::shared_ptr<IdleWatch> watch_;
    SSL* ssl_ = nullptr;
    SocketState socket_state_;
};

}  // namespace korvelund
