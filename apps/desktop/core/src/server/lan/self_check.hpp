// The once-per-session check that the receiver is reachable through its own LAN address.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace korvelund {

struct ReceiverState;

// Up to three TCP connects to the first address at the session's port, each after a 0.6 s
// pause and within 1.5 s; one "lan check: ok" line, or a "lan check: fail" line per try.
asio::awaitable<void> lan_self_check(std::shared_ptr<ReceiverState> state);

}  // namespace korvelund
