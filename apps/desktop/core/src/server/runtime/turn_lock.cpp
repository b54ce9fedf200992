/*
 * Queues tasks for the lock under one mutex and hands the lock over directly. `enqueue` grants at
 * once, refuses an early waiter while a ready one waits, or queues the waiter. `unlock` passes the
 * lock to the first queued waiter not refused. `ready_waiting_` counts the queued ready waiters
 * and decides every refusal. Each resume and give-way callback is called only after the mutex is
 * released, so a callback may call back into the lock.
 */
#include "server/runtime/turn_lock.hpp"

#include <vector>

#include <asio/use_awaitable.hpp>

namespace korvelund {

asio::awaitable<TurnLock::Hold> TurnLock::hold() {
    // Only early waiters are ever refused, so a ready waiter always completes with true and the
    // result need not be checked.
    co_await async_lock(false, nullptr, asio::use_awaitable);
    co_return Hold(*this);
}

void TurnLock::enqueue(bool early, Resume resume, GiveWay give_way) {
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
                // Cleared as it is taken, so when several ready waiters arrive, the early holder
                // is asked to give way only once.
                ask_holder = std::exchange(holder_give_way_, nullptr);
            }
            waiters_.push_back({early, std::move(resume), std::move(give_way)});
            resume = nullptr;
        }
    }
    if (granted) granted(true);
    // Reached only on the refusal path, because the grant and queue paths have already moved
    // `resume` out and nulled it.
    if (resume) resume(false);
    if (ask_holder) ask_holder();
}

void TurnLock::settle() {
    std::lock_guard lock(mutex_);
    holder_give_way_ = nullptr;
}

bool TurnLock::wanted() { return waiting() > 0; }

std::size_t TurnLock::waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void TurnLock::unlock() {
    std::vector<Resume> refused;
    Resume next;
    {
        std::lock_guard lock(mutex_);
        holder_give_way_ = nullptr;
        locked_ = false;
        while (!waiters_.empty()) {
            Waiter waiter = std::move(waiters_.front());
            waiters_.pop_front();
            // Example: the queue holds [early A, ready B] and `ready_waiting_` is 1; A is refused,
            // B is granted, and the count drops to 0.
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
    if (next) next(true);
}

// Under the mutex; the caller resumes the waiter once the mutex is released.
TurnLock::Resume TurnLock::grant(Waiter waiter) {
    locked_ = true;
    holder_give_way_ = waiter.early ? std::move(waiter.give_way) : nullptr;
    return std::move(waiter.resume);
}

}  // namespace korvelund
