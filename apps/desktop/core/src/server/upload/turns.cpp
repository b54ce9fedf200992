#include "server/upload/turns.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "server/runtime/turn_lock.hpp"

namespace korvelund {

// One lock per upload id that has requests in progress. An entry lives only while some
// request holds it, and such a request keeps its ReceiverState alive, so the state's
// address cannot be reused while the entry exists.
struct UploadGate {
    using Key = std::pair<const ReceiverState*, std::string>;

    TurnLock lock;
    std::size_t users = 0;
    Key key;
};

namespace {

class UploadGates {
public:
    using Gate = UploadGate;

    Gate& join(Gate::Key key) {
        std::lock_guard lock(mutex_);
        auto& slot = gates_[key];
        if (!slot) {
            slot = std::make_unique<Gate>();
            slot->key = std::move(key);
        }
        ++slot->users;
        return *slot;
    }

    void leave(Gate& gate) {
        std::lock_guard lock(mutex_);
        if (--gate.users == 0) gates_.erase(gate.key);
    }

private:
    std::mutex mutex_;
    std::map<Gate::Key, std::unique_ptr<Gate>> gates_;
};

UploadGates& upload_gates() {
    static UploadGates gates;
    return gates;
}

}  // namespace

UploadTurn::UploadTurn(const ReceiverState& state, std::string upload_id)
    : gate_(&upload_gates().join({&state, std::move(upload_id)})) {}

UploadTurn::~UploadTurn() {
    if (held_) gate_->lock.unlock();
    upload_gates().leave(*gate_);
}

asio::awaitable<void> UploadTurn::acquire() {
    co_await gate_->lock.async_lock(false, nullptr, asio::use_awaitable);
    held_ = true;
}

asio::awaitable<bool> UploadTurn::acquire_early(std::move_only_function<void()> give_way) {
    held_ = co_await gate_->lock.async_lock(true, std::move(give_way), asio::use_awaitable);
    co_return held_;
}

void UploadTurn::settle() { gate_->lock.settle(); }

bool UploadTurn::wanted() const { return gate_->lock.wanted(); }

}  // namespace korvelund
