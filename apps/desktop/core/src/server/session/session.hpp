// Starting a receiver session, and the handle that keeps it running.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/runtime/runtime.hpp"
#include "server/state/receiver_state.hpp"

namespace korvelund {

// A running session: its shared state and the handles of the accept loop and the token
// rotation, in this order. Destroying it cancels both (connection handlers already
// running finish on their own).
class ReceiverSession {
public:
    ReceiverSession(std::shared_ptr<ReceiverState> state, std::vector<TaskHandle> tasks)
        : state_(std::move(state)), tasks_(std::move(tasks)) {}
    ReceiverSession(ReceiverSession&&) noexcept = default;
    ReceiverSession& operator=(ReceiverSession&&) = delete;
    ReceiverSession(const ReceiverSession&) = delete;
    ~ReceiverSession() { abort_session_tasks(); }

    const ReceiverState& state() const { return *state_; }
    const std::shared_ptr<ReceiverState>& shared_state() const { return state_; }

private:
    void abort_session_tasks();

    std::shared_ptr<ReceiverState> state_;
    std::vector<TaskHandle> tasks_;
};

// Makes a new identity, binds 0.0.0.0 on a port of the system's choice and starts the
// session's tasks: LAN self-check, discovery query, accept loop, token rotation. Either
// the whole session starts or nothing does. Only tests pass other limits.
asio::awaitable<std::expected<ReceiverSession, std::string>> start_receiver(Runtime& runtime,
                                                                             std::filesystem::path dir,
                                                                             ConnectionLimits limits = {});

SessionInfo session_info(const ReceiverSession& session);

}  // namespace korvelund
