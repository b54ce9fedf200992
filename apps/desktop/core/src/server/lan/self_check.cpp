#include "server/lan/self_check.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/console.hpp"
#include "server/base/os_error.hpp"
#include "server/state/receiver_state.hpp"

namespace korvelund {

namespace {

constexpr auto pause_before_try = std::chrono::milliseconds(600);
constexpr auto connect_limit = std::chrono::milliseconds(1500);
constexpr int tries = 3;

// Connects within the limit; an empty text on success, else what went wrong.
asio::awaitable<std::string> try_connect(const asio::ip::tcp::endpoint& target) {
    // Socket and timer share the task's strand, so the timer may cancel the connect; the
    // timer's handler keeps the socket alive, since it can run after this frame is gone.
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(executor, connect_limit);
    limit.async_wait([socket, timed_out](const asio::error_code& error) {
        if (error) return;
        *timed_out = true;
        asio::error_code ignored;
        socket->cancel(ignored);
    });
    auto [error] = co_await socket->async_connect(target, asio::experimental::as_tuple(asio::use_awaitable));
    limit.cancel();
    if (*timed_out) co_return "time limit of 1.5 s passed";
    if (error) co_return describe_os_error(error);
    asio::error_code ignored;
    socket->close(ignored);  // closed at once, nothing sent
    co_return std::string();
}

}  // namespace

asio::awaitable<void> lan_self_check(std::shared_ptr<ReceiverState> state) {
    if (state->addresses.empty()) co_return;
    const std::string address = state->addresses.front();
    const std::string target_text = address + ":" + std::to_string(state->port);

    asio::error_code parse_error;
    const auto ip = asio::ip::make_address(address, parse_error);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < tries; ++attempt) {
        pause.expires_after(pause_before_try);
        co_await pause.async_wait(asio::use_awaitable);
        // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
        std::string failure = parse_error.message();
        if (!parse_error) failure = co_await try_connect(asio::ip::tcp::endpoint(ip, state->port));
        if (failure.empty()) {
            write_console_line("lan check: ok (" + target_text + ")");
            co_return;
        }
        write_console_line("lan check: fail (" + target_text + "): " + failure);
    }
}

}  // namespace korvelund
