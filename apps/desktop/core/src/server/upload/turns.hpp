// The requests of one upload id take turns, so that a restart, a write and a digest of the
// same file never interleave. A request whose body is still arriving may take the turn
// early, to put the body's first blocks in the file while the rest comes in. Such an early
// turn gives way to a request that is ready: the order in which ready requests take their
// turns is the order in which their bodies completed, as if no turn had been taken early.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace korvelund {

struct ReceiverState;
struct UploadGate;

class UploadTurn {
public:
    UploadTurn(const ReceiverState& state, std::string upload_id);
    UploadTurn(const UploadTurn&) = delete;
    UploadTurn& operator=(const UploadTurn&) = delete;
    ~UploadTurn();  // gives the turn back when it is held

    // Waits for the turn as a ready request.
    asio::awaitable<void> acquire();

    // Waits for an early turn; false when it is refused because a ready request waits.
    // While the early turn is held, `give_way` is called, on the thread of whichever
    // request asks, when a ready request asks for the turn; the holder should then give
    // it back soon.
    asio::awaitable<bool> acquire_early(std::move_only_function<void()> give_way);

    // The early turn held becomes an ordinary one: it no longer gives way.
    void settle();

    bool held() const { return held_; }

    // Whether some other request waits for this upload id's turn.
    bool wanted() const;

private:
    UploadGate* gate_ = nullptr;
    bool held_ = false;
};

}  // namespace korvelund
