/*
 * Keeps a session's access token fresh. rotate_tokens runs as a coroutine on the session's
 * executor and, once per period, calls rotate_once, which moves the current token to previous,
 * draws a new one and sets expires_at. It does all three under the exclusive lock, so read_tokens,
 * which copies under the shared lock, always sees the three fields from one rotation. The period
 * comes from the environment through parse_rotation_period.
 */
#include "server/state/tokens.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/crypto.hpp"
#include "server/base/system_text.hpp"
#include "server/state/receiver_state.hpp"

namespace korvelund {

std::uint64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // The system clock can read before 1970; a negative count is clamped to 0 rather than wrapped.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string new_token() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    return to_hex(bytes);
}

std::uint64_t parse_rotation_period(std::optional<std::string_view> value) {
    if (!value) return default_rotation_seconds;
    std::string_view digits = *value;
    // Only one leading '+' is dropped. A lone "+" leaves nothing and gets the default, as does
    // "++5".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return default_rotation_seconds;
    std::uint64_t period = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return default_rotation_seconds;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Refuses a digit that would pass 2^64 - 1: for "18446744073709551616", period is
        // 1844674407370955161 before the last 6, which exceeds (max - 6) / 10, so the default
        // comes back.
        if (period > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return default_rotation_seconds;
        }
        period = period * 10 + digit;
    }
    // "0" parses to 0, which rotate_tokens takes as no rotation at all.
    return period;
}

std::uint64_t rotation_period_from_env() {
    const std::optional<std::string> value = read_environment("VORNA_ROTATE_SECS");
    if (!value) return parse_rotation_period(std::nullopt);
    return parse_rotation_period(std::string_view(*value));
}

std::uint64_t expiry_after(std::uint64_t now, std::uint64_t period) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Written as a comparison so now + period never wraps: with now = 5 and period = max, the
    // result is max.
    return period > max - now ? max : now + period;
}

void rotate_once(ReceiverState& state, std::uint64_t period_seconds) {
    std::unique_lock lock(state.tokens_lock);
    state.tokens.previous = std::move(state.tokens.current);
    state.tokens.current = new_token();
    state.tokens.expires_at = expiry_after(unix_now(), period_seconds);
}

asio::awaitable<void> rotate_tokens(std::shared_ptr<ReceiverState> state, std::uint64_t period_seconds) {
    // A period the timer cannot schedule leaves the token as it is for the session's life.
    if (period_seconds == 0 || period_seconds > max_timer_period_seconds) co_return;

    const auto period = std::chrono::seconds(period_seconds);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The schedule is the timer's own: ticks at whole periods after the start. A deadline
    // that has passed already completes at once, so missed ticks are caught up one by one.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        // Each deadline is set from the last one, not from now, so a slow rotation does not push
        // later ticks back.
        next_tick += period;
        timer.expires_at(next_tick);
        auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) co_return;  // cancelled with the session
        rotate_once(*state, period_seconds);
    }
}

}  // namespace korvelund
