// What the window shows of a session: the QR payload text and the countdown to the next token.
#pragma once

#include <cstdint>
#include <string>

#include "server/state/receiver_state.hpp"

namespace korvelund {

class ReceiverSession;

// {"e":expires_at,"h":[addresses],"k":fingerprint,"p":port,"s":session_id,"t":current,"v":1},
// compact, keys in byte order; "t" and "e" read together under the token lock.
std::string build_qr_payload(const ReceiverState& state);
std::string build_qr_payload(const ReceiverSession& session);

// Whole seconds until expires_at, 0 once it has passed.
std::uint64_t token_seconds_left(const ReceiverState& state);
std::uint64_t token_seconds_left(const ReceiverSession& session);

}  // namespace korvelund
