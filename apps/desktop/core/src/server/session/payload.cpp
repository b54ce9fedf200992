/*
 * Builds the QR payload text and the token countdown from the receiver state. Each function reads
 * the tokens under the shared token lock, so the current token and its expiry come from the same
 * rotation. The session overloads forward to the session's state.
 */
#include "server/session/payload.hpp"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "server/session/session.hpp"
#include "server/state/tokens.hpp"

namespace korvelund {

std::string build_qr_payload(const ReceiverState& state) {
    std::shared_lock lock(state.tokens_lock);
    // nlohmann::json keeps object keys in byte order, which is the payload's order.
    const nlohmann::json payload = {
        {"e", state.tokens.expires_at}, {"h", state.addresses}, {"k", state.fingerprint},
        {"p", state.port},              {"s", state.session_id}, {"t", state.tokens.current},
        {"v", 1},
    };
    return payload.dump();
}

std::string build_qr_payload(const ReceiverSession& session) { return build_qr_payload(session.state()); }

std::uint64_t token_seconds_left(const ReceiverState& state) {
    std::shared_lock lock(state.tokens_lock);
    const std::uint64_t now = unix_now();
    // Example: `expires_at` 1000 and now 990 give 10. Now 1005 gives 0 rather than an unsigned
    // wrap-around.
    return state.tokens.expires_at >= now ? state.tokens.expires_at - now : 0;
}

std::uint64_t token_seconds_left(const ReceiverSession& session) { return token_seconds_left(session.state()); }

}  // namespace korvelund
