// Token rules: the rotation period, a rotation step, and the QR payload text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/session/payload.hpp"
#include "server/state/receiver_state.hpp"
#include "server/state/tokens.hpp"

namespace korvelund {
namespace {

// An unset, empty, negative, spaced, scientific or overflowing value falls back to 60. One leading
// plus and leading zeros are accepted. "0" yields 0 rather than the fallback, so zero counts as a
// well-formed period here.
TEST(RotationPeriod, ParsesOnlyAPlusAndDigitsThatFit) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t period;
    };
    // 18446744073709551615 is the largest std::uint64_t and parses as itself. One more,
    // 18446744073709551616, falls back to 60, so the parser rejects an overflowing value instead
    // of letting it wrap.
    const Case cases[] = {
        {std::nullopt, 60},
        {"30", 30},
        {"+30", 30},
        {"030", 30},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"", 60},
        {"+", 60},
        {"-30", 60},
        {"-5", 60},
        {" 30", 60},
        {"30 ", 60},
        {"1e3", 60},
        {"++30", 60},
        {"3 0", 60},
        {"18446744073709551616", 60},
        {"99999999999999999999999", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        std::optional<std::string_view> view;
        // A view is made only when a string is present, so nullopt reaches the parser as "no
        // value" and the "" case tests an empty view separately.
        if (c.value) view = *c.value;
        EXPECT_EQ(parse_rotation_period(view), c.period);
    }
}

// Two tokens in a row differing is a likelihood check, not a proof; the size and alphabet checks
// are exact.
TEST(Tokens, AreThirtyTwoLowerHexCharactersAndDiffer) {
    const std::string a = new_token();
    const std::string b = new_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// expiry_after saturates instead of wrapping. 100 + 60 is 160, but 100 plus the largest
// std::uint64_t would wrap to 99, so the largest value is returned instead.
TEST(Tokens, ExpiryNeverWrapsAround) {
    EXPECT_EQ(expiry_after(100, 60), 160u);
    EXPECT_EQ(expiry_after(100, 18446744073709551615ULL), 18446744073709551615ULL);
}

TEST(Tokens, RotationMovesCurrentToPreviousAndRenewsTheDeadline) {
    ReceiverState state;
    // The braces fill current, previous and expires_at in that order, as the checks on previous
    // after the rotation show.
    state.tokens = {"a", "", 0};
    // The clock is read on both sides: however long this thread waits in between, the
    // rotation's own reading lies within.
    const std::uint64_t before = unix_now();
    rotate_once(state, 60);
    const std::uint64_t now = unix_now();
    const TokenState after = state.read_tokens();
    EXPECT_EQ(after.previous, "a");
    EXPECT_EQ(after.current.size(), 32u);
    EXPECT_GE(after.expires_at, before + 60);
    EXPECT_LE(after.expires_at, now + 60);
    rotate_once(state, 60);
    // A second rotation moves the first rotation's fresh token into previous, so only one earlier
    // token is kept.
    EXPECT_EQ(state.read_tokens().previous, after.current);
}

// Fixed values make the QR payload comparable byte for byte. The tokens are current, previous and
// expiry, in that order.
void fill_fixed_state(ReceiverState& state) {
    state.addresses = {"10.0.0.5", "192.168.1.20"};
    state.fingerprint = std::string(64, 'f');
    state.port = 53817;
    state.session_id = "0123456789abcdef";
    state.tokens = {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100", 1700000060};
}

// e is expires_at, h the addresses, k the fingerprint, p the port, s the session id, t the current
// token and v a constant 1. The previous token "ffee…" appears nowhere.
TEST(QrPayload, IsCompactWithKeysInByteOrderAndNoPreviousToken) {
    ReceiverState state;
    fill_fixed_state(state);
    EXPECT_EQ(build_qr_payload(state),
              R"({"e":1700000060,"h":["10.0.0.5","192.168.1.20"],"k":")" + std::string(64, 'f') +
                  R"(","p":53817,"s":"0123456789abcdef","t":"00112233445566778899aabbccddeeff","v":1})");
}

TEST(QrPayload, CountdownIsZeroOncePastAndFullRightAfterARotation) {
    ReceiverState state;
    fill_fixed_state(state);
    state.tokens.expires_at = 5;  // long past
    // An expiry already past gives 0 instead of a wrapped unsigned difference.
    EXPECT_EQ(token_seconds_left(state), 0u);
    const std::uint64_t before = unix_now();
    rotate_once(state, 60);
    const std::uint64_t left = token_seconds_left(state);
    const std::uint64_t after = unix_now();
    // Whole seconds that tick by during the rotation can come off the countdown. For example, if
    // the clock moves from 1000 to 1001, left may be 59, and 59 + 1 still meets 60.
    EXPECT_GE(left + (after - before), 60u) << "less than what the seconds that passed took off";
    EXPECT_LE(left, 60u);
}

}  // namespace
}  // namespace korvelund
