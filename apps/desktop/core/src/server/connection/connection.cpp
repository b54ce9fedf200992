#include "server/connection/connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/console.hpp"
#include "server/base/os_error.hpp"
#include "server/connection/connection_log.hpp"
#include "server/http/head_parser.hpp"
#include "server/runtime/runtime.hpp"
#include "server/state/receiver_state.hpp"
#include "server/state/tokens.hpp"
#include "server/tls/certificate.hpp"
#include "server/upload/early_write.hpp"
#include "server/upload/handler.hpp"

namespace korvelund {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Long enough that a loop out of descriptors costs next to nothing, short enough that a
// phone's connection is taken soon after a descriptor comes free.
constexpr auto exhausted_accept_pause = std::chrono::milliseconds(100);

// Connections already waiting are taken this many at a time before the loop lets its lane
// run other work.
constexpr int accepts_per_turn = 16;

constexpr std::string_view closed_before_head = "соединение закрыто до заголовков";
constexpr std::string_view head_too_large = "слишком большой заголовок";
constexpr std::string_view head_too_late = "заголовок не пришёл вовремя";

std::string describe_error(const asio::error_code& error) { return describe_os_error(error); }

struct Outcome {
    Reply reply;
    std::string failure;  // set when the connection ends without a reply
};

// Counts an admitted connection as open from its accept until its handler has ended. When
// the last one closes, or most of a crowd has, what they took goes back to the system: the
// allocator would keep it for good once a crowd has come and gone.
class OpenConnection {
public:
    explicit OpenConnection(std::shared_ptr<ReceiverState> state) : state_(std::move(state)) {
        state_->open_connections.opened();
    }
    OpenConnection(OpenConnection&&) noexcept = default;
    OpenConnection& operator=(OpenConnection&&) = delete;
    OpenConnection(const OpenConnection&) = delete;
    ~OpenConnection() {
        if (state_ && state_->open_connections.closed()) state_->runtime->return_free_memory_soon();
    }

private:
    std::shared_ptr<ReceiverState> state_;
};

// Before the head is in, a wait may end for the deadline rather than the idle limit.
std::string describe_head_error(const TlsStream& stream, const asio::error_code& error) {
    return stream.deadline_passed() ? std::string(head_too_late) : describe_error(error);
}

// Reads the head: pieces of up to 4096 bytes until CR LF CR LF, refused once more than
// 16384 bytes have gathered without it. On success `head` and `rest` are filled.
asio::awaitable<std::string> read_head(TlsStream& stream, std::string& head, std::string& rest) {
    std::array<char, head_read_size> piece{};
    std::string gathered;
    gathered.reserve(head_read_size);
    for (;;) {
        auto [error, count] = co_await stream.read_some(asio::buffer(piece));
        // A clean close (close-notify) is eof; an end without it is a truncated stream.
        if (error == asio::error::eof) co_return std::string(closed_before_head);
        if (error) co_return describe_head_error(stream, error);
        gathered.append(piece.data(), count);
        // The end search comes first: an end that arrives in the read that passes the
        // limit is still accepted.
        if (const auto end = find_head_end(gathered)) {
            head = gathered.substr(0, *end);
            rest = gathered.substr(*end);
            co_return std::string();
        }
        if (gathered.size() > head_limit) co_return std::string(head_too_large);
    }
}

// Reads a POST body up to its announced length or until the peer ends in order; the
// last read may bring more, which stays in the body. One read fills up to 65536 bytes
// from as many TLS records as it takes; the task suspends only when the socket is empty.
// Memory is taken block by block as bytes arrive, never for what is only announced. An
// early write hears of every read, and gets the executor whenever a piece is ready.
asio::awaitable<std::string> read_body(TlsStream& stream, std::uint64_t announced, RequestBody& body,
                                       EarlyWrite* early) {
    const auto executor = co_await asio::this_coro::executor;
    while (body.size() < announced) {
        const std::span<std::uint8_t> room = body.room();
        const std::size_t capacity = std::min(room.size(), body_read_size);
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(announced - body.size(), capacity));
        auto [error, count] = co_await stream.read_at_least(asio::buffer(room.data(), capacity), wanted);
        body.commit(count);
        // A piece is ready: let the writer start on it before reading on.
        if (early && early->arrived()) co_await asio::post(executor, asio::use_awaitable);
        if (error == asio::error::eof) break;
        if (error) co_return describe_error(error);
    }
    co_return std::string();
}

asio::awaitable<Outcome> exchange(TlsStream& stream, std::shared_ptr<ReceiverState> state) {
    Outcome outcome;
    const asio::error_code handshake_error = co_await stream.handshake();
    if (handshake_error) {
        outcome.failure = describe_head_error(stream, handshake_error);
        co_return outcome;
    }

    std::string head;
    std::string rest;
    outcome.failure = co_await read_head(stream, head, rest);
    if (!outcome.failure.empty()) co_return outcome;
    stream.lift_deadline();
    const HttpRequest request = parse_request_head(head);
    // The token is judged as the head arrives, whatever the body then takes.
    const Authorisation verdict = authorise_head(request, *state);

    RequestBody body;
    std::shared_ptr<EarlyWrite> early;
    // However the exchange ends, an early write not taken over is taken back.
    struct AbandonOnExit {
        std::shared_ptr<EarlyWrite>& early;
        ~AbandonOnExit() {
            if (early) early->abandon();
        }
    } abandon_on_exit{early};
    if (request.method == "POST") {
        std::optional<std::string_view> header;
        if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
            header = found->second;
        }
        const std::uint64_t announced = parse_content_length(header).value_or(0);
        if (announced > body_limit) {
            outcome.reply = Reply{413, std::string(chunk_too_large_body)};
            co_return outcome;
        }
        const auto executor = co_await asio::this_coro::executor;
        early = EarlyWrite::start(request, verdict, announced, state, executor);
        RequestBody& target = early ? early->body() : body;
        target.append({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
        rest.clear();
        outcome.failure = co_await read_body(stream, announced, target, early.get());
        if (!outcome.failure.empty()) co_return outcome;
    }

    // Awaited as a named object: g++ 12 mishandles temporaries inside a co_await expression.
    if (early) {
        auto handled = handle_request(request, verdict, early, std::move(state));
        outcome.reply = co_await std::move(handled);
    } else {
        auto handled = handle_request(request, verdict, std::move(body), std::move(state));
        outcome.reply = co_await std::move(handled);
    }
    co_return outcome;
}

}  // namespace

bool is_lasting_accept_failure(const asio::error_code& error) {
    // The system's table being full is compared as a condition: the number ENFILE names
    // it on Linux only (23 is ERROR_CRC among Windows' codes).
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == std::errc::too_many_files_open_in_system;
}

std::optional<std::size_t> find_head_end(std::string_view bytes) {
    const std::size_t at = bytes.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return parse_u64_param(std::string(*value));
}

bool is_admitted_peer(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto octets = address.to_v4().to_bytes();
        const unsigned a = octets[0];
        const unsigned b = octets[1];
        return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
               (a == 192 && b == 168);
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    return v6.is_loopback() || (bytes[0] & 0xfe) == 0xfc || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    default: return "Error";
    }
}

std::string format_response_head(std::uint16_t status, std::size_t body_length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason_phrase(status);
    head += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_length) +
            "\r\nConnection: close\r\n\r\n";
    return head;
}

std::string format_peer(const asio::ip::tcp::endpoint& peer) {
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<asio::error_code> write_json_response(TlsStream& stream, std::uint16_t status,
                                                      std::string_view body) {
    // Head and body in one buffer: one TLS record for a small reply, and the write
    // completes only when every byte has gone to the socket.
    std::string message = format_response_head(status, body.size());
    message.append(body);
    const asio::error_code error = co_await stream.write_all(asio::buffer(message));
    co_return error;
}

asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        TlsStream::Clock::time_point accepted, std::shared_ptr<SSL_CTX> tls,
                                        std::shared_ptr<ReceiverState> state) {
    // A task spawned onto the accept loop's own lane starts inside the loop's turn; the
    // handshake's key exchange and signature would then hold back every accept behind
    // it. One trip through the lane's queue lets the loop take the next connection first.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);

    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);

    std::string failure;
    asio::error_code created;
    std::optional<TlsStream> stream;
    stream.emplace(std::move(socket), tls.get(), state->limits.idle, accepted + state->limits.head, created);
    if (created) {
        failure = describe_error(created);
        stream.reset();
    }
    if (stream) {
        auto exchanged = exchange(*stream, std::move(state));
        Outcome outcome = co_await std::move(exchanged);
        failure = std::move(outcome.failure);
        if (failure.empty()) {
            const std::string_view body = outcome.reply.body ? std::string_view(*outcome.reply.body)
                                                             : request_failed_body;
            const asio::error_code error = co_await write_json_response(*stream, outcome.reply.status, body);
            if (error) failure = describe_error(error);
        }
    }
    if (!failure.empty()) write_console_line("соединение " + format_peer(peer) + ": " + failure);
    // The connection closes when the stream goes: no close-notify, no second request.
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<ServerTls> tls,
                                  std::shared_ptr<ReceiverState> state) {
    // Cancellation ends the loop through the aborted wait, not through an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer pause(listener.get_executor());
    asio::error_code ignored;
    // Connections that are already waiting are taken in one turn of the loop. An
    // asynchronous accept finishes through the lane's queue, one connection per pass
    // through it: with the accepting lane busy, new connections would come in no faster
    // than that lane works through its own, and the other lanes would wait for them idle.
    listener.non_blocking(true, ignored);
    // Best effort: a log that cannot be opened or written costs its lines and nothing else,
    // and a folder that stops answering holds up no connection.
    const auto log = std::make_shared<ConnectionLog>(*state->runtime, state->dir / ".connections.log");
    bool exhausted = false;  // the last accept failed for want of a resource
    int taken = 0;           // accepts in this turn
    for (;;) {
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
        if (taken == accepts_per_turn) {
            taken = 0;
            co_await asio::post(listener.get_executor(), asio::use_awaitable);
            continue;
        }

        // Each connection is taken straight onto the lane that will serve it.
        ConnectionLane lane = state->runtime->place_connection();
        asio::ip::tcp::socket socket(lane.executor());
        asio::ip::tcp::endpoint peer;
        asio::error_code error;
        listener.accept(socket, peer, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            taken = 0;
#ifdef _WIN32
            // The completion-port backend cannot wait for a listener to become readable: it
            // turns the wait into a zero-byte receive, which fails at once on a listening
            // socket. An overlapped accept waits and takes the connection in one step.
            auto [accepted] = co_await listener.async_accept(socket, peer, as_result);
            if (accepted == asio::error::operation_aborted) co_return;
            error = accepted;  // a failed accept is reported, and paused on, below
#else
            auto [waited] = co_await listener.async_wait(asio::socket_base::wait_read, as_result);
            if (waited == asio::error::operation_aborted) co_return;
            if (!waited) continue;
            error = waited;  // a wait that fails is reported, and paused on, like a failed accept
#endif
        }
        ++taken;  // failures too: a failure that repeats must not hold the lane
        if (error) {
            // Out of descriptors or memory, the next accept fails at once too, while the
            // connection waits in the queue: pause instead of spinning, and say so once
            // per run of such failures rather than once per attempt.
            const bool lasting = is_lasting_accept_failure(error);
            if (!lasting || !exhausted) write_console_line("accept: " + describe_error(error));
            exhausted = lasting;
            if (lasting) {
                pause.expires_after(exhausted_accept_pause);
                auto [paused] = co_await pause.async_wait(as_result);
                if (paused == asio::error::operation_aborted) co_return;
            }
            continue;
        }
        exhausted = false;
        const auto accepted = TlsStream::Clock::now();

        const std::string peer_text = format_peer(peer);
        if (!is_admitted_peer(peer.address())) {
            write_console_line("отказ: не-приватный адрес " + peer_text);
            socket.close(ignored);
            continue;
        }

        const std::uint64_t count = state->connections.fetch_add(1) + 1;
        write_console_line("подключение от " + peer_text + " (всего " + std::to_string(count) + ")");
        log->append(std::to_string(unix_now()) + " " + peer_text + "\n");

        // The lane's count and the open count hold until the handler has ended.
        const asio::any_io_executor executor = lane.executor();
        asio::co_spawn(executor,
                       handle_connection(std::move(socket), peer, accepted, ServerTls::for_lane(tls, lane.index()),
                                         state),
                       [peer_text, lane = std::move(lane), open = OpenConnection(state)](std::exception_ptr failure) {
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& error) {
                               write_console_line("соединение " + peer_text + ": " + error.what());
                           } catch (...) {
                               write_console_line("соединение " + peer_text + ": unknown failure");
                           }
                       });
    }
}

}  // namespace korvelund
