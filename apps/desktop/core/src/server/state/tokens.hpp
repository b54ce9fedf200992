// Access tokens: the token state, its rotation, and the clock and generator behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace korvelund {

struct ReceiverState;

struct TokenState {
    std::string current;          // 32 lower-case hexadecimal characters
    std::string previous;         // empty until the first rotation
    std::uint64_t expires_at = 0; // Unix seconds of the next rotation
};

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_now();

// 16 secure random bytes as 32 lower-case hexadecimal characters.
std::string new_token();

inline constexpr std::uint64_t default_rotation_seconds = 60;

// The rotation period from the text of VORNA_ROTATE_SECS (nullopt when unset or not valid
// Unicode): an optional "+" and decimal digits that fit 64 bits; anything else gives 60.
std::uint64_t parse_rotation_period(std::optional<std::string_view> value);

// Reads VORNA_ROTATE_SECS from the environment and applies parse_rotation_period.
std::uint64_t rotation_period_from_env();

// The longest period the rotation timer schedules; a longer one leaves the token unrotated.
inline constexpr std::uint64_t max_timer_period_seconds = 100ULL * 365 * 24 * 3600;

// expires_at for a token set now: now + period, saturating at 2^64 - 1.
std::uint64_t expiry_after(std::uint64_t now, std::uint64_t period);

// Replaces the token once per period until cancelled. The first rotation comes one full
// period after the start; ticks missed while the process was held up come at once.
asio::awaitable<void> rotate_tokens(std::shared_ptr<ReceiverState> state, std::uint64_t period_seconds);

// One rotation: previous := current, a new current, expires_at := now + period.
void rotate_once(ReceiverState& state, std::uint64_t period_seconds);

}  // namespace korvelund
