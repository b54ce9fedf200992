#include "server/tls/stream.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server/tls/socket_io.hpp"

namespace korvelund {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// With read-ahead the library takes whatever the socket holds, up to this much, in one
// receive: a large body then costs one system call per few records instead of two per record.
constexpr std::size_t tls_read_buffer_size = 65536;

// Writes up to this much in all are held back for one send; larger ones go out at once.
constexpr std::size_t held_back_limit = 16384;

TlsStream::SocketState& state_of(BIO* bio) { return *static_cast<TlsStream::SocketState*>(BIO_get_data(bio)); }

// Moves bytes and tells the library, through the retry flags, when the socket would block.
int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    auto& state = state_of(bio);
    const SocketIo io = receive_some(state.handle, data, size);
    switch (io.kind) {
    case SocketIo::Kind::done: *read = io.bytes; return 1;
    case SocketIo::Kind::would_block: BIO_set_retry_read(bio); return 0;
    case SocketIo::Kind::ended: state.peer_ended = true; return 0;
    case SocketIo::Kind::failed: state.os_error = io.os_error; return 0;
    }
    return 0;
}

// Sends what was held back, as far as the socket takes it.
SocketIo::Kind push_held_back(TlsStream::SocketState& state) {
    while (state.sent < state.held_back.size()) {
        const std::string_view rest = std::string_view(state.held_back).substr(state.sent);
        const SocketIo io = send_some(state.handle, rest.data(), rest.size());
        if (io.kind == SocketIo::Kind::would_block) return io.kind;
        if (io.kind != SocketIo::Kind::done) {
            state.os_error = io.os_error;
            return SocketIo::Kind::failed;
        }
        state.sent += io.bytes;
    }
    state.held_back.clear();
    state.sent = 0;
    return SocketIo::Kind::done;
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    auto& state = state_of(bio);
    // Small writes are held back until the stream waits for the peer or ends a call: the
    // records the library writes one by one, such as the session tickets after the
    // handshake, then leave together, with the reply when it follows at once.
    if (state.held_back.size() + size <= held_back_limit) {
        state.held_back.append(data, size);
        *written = size;
        return 1;
    }
    switch (push_held_back(state)) {
    case SocketIo::Kind::done: break;
    case SocketIo::Kind::would_block: BIO_set_retry_write(bio); return 0;
    default: return 0;
    }
    const SocketIo io = send_some(state.handle, data, size);
    switch (io.kind) {
    case SocketIo::Kind::done: *written = io.bytes; return 1;
    case SocketIo::Kind::would_block: BIO_set_retry_write(bio); return 0;
    case SocketIo::Kind::ended:
    case SocketIo::Kind::failed: state.os_error = io.os_error; return 0;
    }
    return 0;
}

// Flush succeeds: the stream itself sends what was held back before it waits.
// End-of-file is never reported to the library: it would then answer the peer's missing
// close-notify with an alert of its own, which this stream has never sent; the end is
// reported by the error mapping.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvelund socket");
        if (made) {
            BIO_meth_set_read_ex(made, bio_read);
            BIO_meth_set_write_ex(made, bio_write);
            BIO_meth_set_ctrl(made, bio_ctrl);
        }
        return made;
    }();
    return method;
}

asio::error_code tls_library_error(unsigned long code) {
    if (code == 0) return asio::ssl::error::unspecified_system_error;
    return asio::error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

}  // namespace

// One timer per connection, armed at the first wait and re-armed only when it fires, so
// that a wait costs a clock read rather than a timer of its own. A wait is due at the idle
// limit after it began, or at the deadline if that comes first; the deadline only ever
// moves later, so the timer is never set past the wait it is for. The timer's handler
// keeps the watch alive and finds `socket` cleared once the stream is gone.
struct TlsStream::IdleWatch : std::enable_shared_from_this<IdleWatch> {
    IdleWatch(asio::ip::tcp::socket& watched, std::chrono::milliseconds limit, Clock::time_point deadline)
        : timer(watched.get_executor()), socket(&watched), limit(limit), deadline(deadline) {}

    Clock::time_point due() const { return std::min(since + limit, deadline); }

    void begin_wait() {
        waiting = true;
        since = Clock::now();
        if (!armed) arm(due());
    }

    void arm(Clock::time_point at) {
        armed = true;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](const asio::error_code& error) { self->fired(error); });
    }

    void fired(const asio::error_code& error) {
        armed = false;
        if (error || !socket || !waiting) return;
        const auto at = due();
        const auto now = Clock::now();
        if (now < at) {
            arm(at);  // the wait in progress began after the timer was set, or the deadline was lifted
            return;
        }
        expired = true;
        deadline_passed = now >= deadline;
        asio::error_code ignored;
        socket->cancel(ignored);
    }

    asio::steady_timer timer;
    asio::ip::tcp::socket* socket;
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
    Clock::time_point since;
    bool waiting = false;
    bool armed = false;
    bool expired = false;
    bool deadline_passed = false;
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* context, std::chrono::milliseconds idle_limit,
                     Clock::time_point deadline, asio::error_code& error)
    : socket_(std::move(socket)), watch_(std::make_shared<IdleWatch>(socket_, idle_limit, deadline)) {
    error.clear();
    ERR_clear_error();
    ssl_ = SSL_new(context);
    BIO* bio = ssl_ && socket_bio_method() ? BIO_new(socket_bio_method()) : nullptr;
    if (!bio) {
        error = tls_library_error(ERR_get_error());
        return;
    }
    socket_.non_blocking(true, error);
    if (error) {
        BIO_free(bio);
        return;
    }
    socket_state_.handle = static_cast<std::uintptr_t>(socket_.native_handle());
    BIO_set_data(bio, &socket_state_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, tls_read_buffer_size);
}

TlsStream::~TlsStream() {
    watch_->socket = nullptr;
    watch_->timer.cancel();
    // Freeing the session sends nothing: the connection just closes.
    if (ssl_) SSL_free(ssl_);
}

void TlsStream::lift_deadline() { watch_->deadline = Clock::time_point::max(); }

bool TlsStream::deadline_passed() const { return watch_->deadline_passed; }

asio::awaitable<asio::error_code> TlsStream::handshake() {
    const Step step = co_await perform(Call::accept, nullptr, 0);
    co_return step.error;
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> TlsStream::read_some(asio::mutable_buffer buffer) {
    const Step step = co_await perform(Call::read, buffer.data(), buffer.size());
    co_return std::pair(step.error, step.bytes);
}

asio::awaitable<std::pair<asio::error_code, std::size_t>> TlsStream::read_at_least(asio::mutable_buffer buffer,
                                                                                    std::size_t at_least) {
    auto* const start = static_cast<std::uint8_t*>(buffer.data());
    std::size_t filled = 0;
    while (filled < at_least && filled < buffer.size()) {
        const Step step = co_await perform(Call::read, start + filled, buffer.size() - filled);
        filled += step.bytes;
        if (step.error) co_return std::pair(step.error, filled);
    }
    co_return std::pair(asio::error_code(), filled);
}

asio::awaitable<asio::error_code> TlsStream::write_all(asio::const_buffer bytes) {
    const auto* data = static_cast<const std::uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const Step step = co_await perform(Call::write, const_cast<std::uint8_t*>(data), left);
        if (step.error) co_return step.error;
        data += step.bytes;
        left -= step.bytes;
    }
    co_return asio::error_code();
}

// One call into the library; when it needs the socket to become readable or writable it
// waits for that and calls again.
asio::awaitable<TlsStream::Step> TlsStream::perform(Call call, void* data, std::size_t size) {
    for (;;) {
        ERR_clear_error();
        std::size_t bytes = 0;
        int result = 0;
        switch (call) {
        case Call::accept: result = SSL_do_handshake(ssl_); break;
        case Call::read: result = SSL_read_ex(ssl_, data, size, &bytes); break;
        case Call::write: result = SSL_write_ex(ssl_, data, size, &bytes); break;
        }
        if (result == 1) {
            // A write is done when its bytes are on the socket.
            if (call == Call::write) {
                if (const asio::error_code error = co_await send_held_back(); error) co_return Step{error, 0};
            }
            co_return Step{asio::error_code(), bytes};
        }

        const int kind = SSL_get_error(ssl_, result);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            const asio::error_code error = failure(kind);
            push_held_back(socket_state_);  // an alert the library wrote, at least tried
            co_return Step{error, 0};
        }
        // The peer may need what was held back before it says more.
        if (kind == SSL_ERROR_WANT_READ) {
            if (const asio::error_code error = co_await send_held_back(); error) co_return Step{error, 0};
        }
        const auto wait = kind == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
        const asio::error_code wait_error = co_await wait_for_socket(wait);
        if (wait_error) co_return Step{wait_error, 0};
    }
}

asio::awaitable<asio::error_code> TlsStream::send_held_back() {
    for (;;) {
        switch (push_held_back(socket_state_)) {
        case SocketIo::Kind::done: co_return asio::error_code();
        case SocketIo::Kind::would_block: break;
        default: co_return asio::error_code(socket_state_.os_error, asio::error::get_system_category());
        }
        if (const asio::error_code error = co_await wait_for_socket(asio::socket_base::wait_write); error) {
            co_return error;
        }
    }
}

asio::awaitable<asio::error_code> TlsStream::wait_for_socket(asio::socket_base::wait_type wait) {
    watch_->begin_wait();
    auto [error] = co_await socket_.async_wait(wait, as_result);
    watch_->waiting = false;
    if (watch_->expired) co_return asio::error::timed_out;
    co_return error;
}

asio::error_code TlsStream::failure(int kind) {
    // The earliest queued error, as the runtime's TLS stream reports it.
    const unsigned long queued = ERR_get_error();
    switch (kind) {
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    case SSL_ERROR_SSL: return tls_library_error(queued);
    case SSL_ERROR_SYSCALL:
        if (queued != 0) return tls_library_error(queued);
        if (socket_state_.peer_ended) return asio::ssl::error::stream_truncated;
        if (socket_state_.os_error != 0) {
            return asio::error_code(socket_state_.os_error, asio::error::get_system_category());
        }
        return asio::ssl::error::unspecified_system_error;
    default: return asio::ssl::error::unexpected_result;
    }
}

}  // namespace korvelund
