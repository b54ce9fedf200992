// The async runtime: worker lanes (each one thread running an io_context of its own), a pool
// for blocking file work, and tasks with handles whose abort requests cancellation at the
// task's next wait. A connection lives on one lane from its accept to its close, so its
// waits and wake-ups never pass between threads. The runtime also hands the allocator's
// free memory back to the system when asked, at a bounded rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace korvelund {

// The handle of a running task. Dropping it leaves the task running; abort() asks the
// task to stop at its next wait and returns at once.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;

private:
    friend class Runtime;
    TaskHandle(std::shared_ptr<asio::cancellation_signal> signal, asio::any_io_executor executor)
        : signal_(std::move(signal)), executor_(std::move(executor)) {}

    std::shared_ptr<asio::cancellation_signal> signal_;
    asio::any_io_executor executor_;
};

// The lane chosen for a new connection; it counts towards that lane's load while it lives.
class ConnectionLane {
public:
    ConnectionLane(asio::any_io_executor executor, std::size_t index, std::atomic<std::size_t>& load)
        : executor_(std::move(executor)), index_(index), load_(&load) {
        load_->fetch_add(1, std::memory_order_relaxed);
    }
    ConnectionLane(ConnectionLane&& other) noexcept
        : executor_(std::move(other.executor_)), index_(other.index_), load_(std::exchange(other.load_, nullptr)) {}
    ConnectionLane& operator=(ConnectionLane&&) = delete;
    ConnectionLane(const ConnectionLane&) = delete;
    ~ConnectionLane() {
        if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
    }

    // A serial executor: the lane's single thread.
    const asio::any_io_executor& executor() const { return executor_; }
    // The lane's place among the runtime's lanes, counting from 0.
    std::size_t index() const { return index_; }

private:
    asio::any_io_executor executor_;
    std::size_t index_;
    std::atomic<std::size_t>* load_;
};

class Runtime {
public:
    // 0 picks a size from the machine's core count.
    explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first lane, where the session's own tasks and listeners run.
    asio::any_io_executor executor() { return lanes_.front()->io.get_executor(); }

    std::size_t lane_count() const { return lanes_.size(); }

    // The least loaded lane, the first one on a tie: with few connections they stay on
    // the accepting thread, with many they spread over every lane.
    ConnectionLane place_connection();

    // Starts a task on a strand of its own, so that its cancellation is delivered on the
    // same serial executor as its waits.
    TaskHandle spawn(asio::awaitable<void> task);

    // Starts a task that nobody can cancel and nobody waits for.
    void spawn_detached(asio::awaitable<void> task);

    // Runs a blocking call on the blocking pool and resumes the awaiting task on its own
    // executor with the call's result. A call that throws (out of memory) gives the
    // result type's empty value instead: false, an empty outcome, which its callers
    // treat as a failure.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run_blocking(F call);

    // Hands the memory that the allocator holds free back to the system, on the blocking
    // pool: at once, or if it last did so less than `free_memory_interval` ago, when that
    // interval is over. Asks in between come to one return. Callable from any thread.
    void return_free_memory_soon();

    // Stops the worker threads and waits for them; tasks still pending are dropped.
    void stop();

    // However often it is asked, the heap is walked at most this often.
    static constexpr std::chrono::seconds free_memory_interval{1};

private:
    struct Lane {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::atomic<std::size_t> load{0};
        std::thread thread;
    };

    // Declared before the lanes: a connection's last handler, dropped as its lane goes,
    // may still ask for a return, and finds the runtime stopped.
    std::atomic<bool> stopped_{false};
    std::mutex free_memory_lock_;
    std::chrono::steady_clock::time_point free_memory_last_{};  // the latest return, done or set
    bool free_memory_waiting_ = false;                         // a return is set and not yet begun

    std::vector<std::unique_ptr<Lane>> lanes_;
    asio::thread_pool blocking_;
    std::optional<asio::steady_timer> free_memory_timer_;  // on the first lane
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F call) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<Result>, "a blocking call must return a value");
    static_assert(std::is_default_constructible_v<Result>, "a failed blocking call gives an empty result");
    auto& pool = blocking_;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
        [&pool](auto handler, F fn) {
            asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
                Result result{};
                try {
                    result = fn();
                } catch (const std::exception&) {
                }
                auto home = asio::get_associated_executor(handler);
                asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(call));
}

// Runs a task on the runtime and waits for its result from a thread outside the runtime
// (start-up code, tools and tests). An exception inside the task is rethrown here.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(
        runtime.executor(),
        [](asio::awaitable<T> inner, std::promise<T>& out) -> asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(inner);
                    out.set_value();
                } else {
                    out.set_value(co_await std::move(inner));
                }
            } catch (...) {
                out.set_exception(std::current_exception());
            }
        }(std::move(task), promise),
        [](std::exception_ptr) {});
    return result.get();
}

}  // namespace korvelund
