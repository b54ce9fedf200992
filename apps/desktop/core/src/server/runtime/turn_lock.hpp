// A lock that a task may hold across its waits, and that a task waits for on its own
// executor, holding no thread: waiters queue up in order and resume on their own
// executors. A waiter may ask early, for work that can begin before it is ready: an early
// waiter is refused, rather than granted, while a ready waiter is queued, and an early
// holder is told to give way when a ready waiter arrives.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

namespace korvelund {

class TurnLock {
public:
    using Resume = std::move_only_function<void(bool)>;
    using GiveWay = std::move_only_function<void()>;

    // Gives the lock back when it goes.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(TurnLock& lock) : lock_(&lock) {}
        Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Hold() { release(); }

        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        TurnLock* lock_ = nullptr;
    };

    // Completes with true once the lock is held, or with false when an early waiter is
    // refused. While an early holder holds it, `give_way` is called, on the thread of
    // whichever waiter asks, when a ready waiter asks for the lock.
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
                enqueue(early, std::move(resume), std::move(give_way));
            },
            token, std::move(give_way));
    }

    // Waits as a ready waiter; the lock is held until the hold goes.
    asio::awaitable<Hold> hold();

    // The early holder becomes an ordinary one: it no longer gives way.
    void settle();

    // Whether anyone waits for the lock.
    bool wanted();

    // How many wait for the lock.
    std::size_t waiting();

    // Callable from any thread; the lock passes straight to the next waiter.
    void unlock();

private:
    struct Waiter {
        bool early;
        Resume resume;
        GiveWay give_way;
    };

    void enqueue(bool early, Resume resume, GiveWay give_way);
    Resume grant(Waiter waiter);

    std::mutex mutex_;
    bool locked_ = false;
    std::size_t ready_waiting_ = 0;
    GiveWay holder_give_way_;  // set while an early holder holds
    std::deque<Waiter> waiters_;
};

}  // namespace korvelund
