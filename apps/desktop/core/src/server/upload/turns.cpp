#include "server/upload/turns.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace korvelund {

namespace {

// A lock that a task may hold across its waits: waiters queue up in order and resume on
// their own executors. An early waiter is refused, rather than granted, while a ready
// waiter is queued; an early holder is told to give way when a ready waiter arrives.
class TurnLock {
public:
    using Resume = std::move_only_function<void(bool)>;
    using GiveWay = std::move_only_function<void()>;

    template <class Token>
    auto async_lock(bool early, GiveWay give_way, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [this, early](auto handler, GiveWay give_way) {
                Resume resume = [handler = std::move(handler)](bool granted) mutable {
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, [handler = std::move(handler), granted]() mutable {
                        std::move(handler)(granted);
                    });
                };
                Resume granted;
                GiveWay ask_holder;
                {
                    std::lock_guard lock(mutex_);
                    if (!locked_) {
                        granted = grant({early, std::move(resume), std::move(give_way)});
                        resume = nullptr;
                    } else if (early && ready_waiting_ > 0) {
                        // refused below
                    } else {
                        if (!early) {
                            ++ready_waiting_;
                            ask_holder = std::exchange(holder_give_way_, nullptr);
                        }
                        waiters_.push_back({early, std::move(resume), std::move(give_way)});
                        resume = nullptr;
                    }
                }
                if (granted) granted(true);
                if (resume) resume(false);
                if (ask_holder) ask_holder();
            },
            token, std::move(give_way));
    }

    void settle() {
        std::lock_guard lock(mutex_);
        holder_give_way_ = nullptr;
    }

    bool wanted() {
        std::lock_guard lock(mutex_);
        return !waiters_.empty();
    }

    void unlock() {
        std::vector<Resume> refused;
        Resume next;
        {
            std::lock_guard lock(mutex_);
            holder_give_way_ = nullptr;
            locked_ = false;
            while (!waiters_.empty()) {
                Waiter waiter = std::move(waiters_.front());
                waiters_.pop_front();
                if (waiter.early && ready_waiting_ > 0) {
                    refused.push_back(std::move(waiter.resume));
                    continue;
                }
                if (!waiter.early) --ready_waiting_;
                next = grant(std::move(waiter));
                break;
            }
        }
        for (auto& resume : refused) resume(false);
        if (next) next(true);  // the lock passes straight to the next waiter
    }

private:
    struct Waiter {
        bool early;
        Resume resume;
        GiveWay give_way;
    };

    // Under the mutex; the caller resumes the waiter once the mutex is released.
    Resume grant(Waiter waiter) {
        locked_ = true;
        holder_give_way_ = waiter.early ? std::move(waiter.give_way) : nullptr;
        return std::move(waiter.resume);
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::size_t ready_waiting_ = 0;
    GiveWay holder_give_way_;  // set while an early holder holds
    std::deque<Waiter> waiters_;
};

}  // namespace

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
