// The async runtime: worker lanes (each one thread running an io_context of its own), a pool
// for blocking file work, and tasks with handles whose abort requests cancellation at the
// task's next wait. A connection lives on one lane from its accept to its close, so its
// waits and wake-ups never pass between threads. The runtime also hands the allocator's
// free memory back to the system when asked, at a bounded rate. Its teardown gives
// blocking work a bounded time and then ends without it: a file system that has stopped
// answering never keeps the process from ending.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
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
    struct Engine;

public:
    // 0 picks a size from the machine's core count.
    explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first lane, where the session's own tasks and listeners run.
    asio::any_io_executor executor() { return engine_->lanes.front()->io.get_executor(); }

    std::size_t lane_count() const { return engine_->lanes.size(); }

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

    // While one lives, stop() waits for it, within `stop_grace`, with the lanes still
    // running: for work of several blocking calls in a row that should be done before
    // the process ends if it can be, such as writing the connection log's queued lines.
    class StopHold {
    public:
        StopHold(StopHold&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}
        StopHold& operator=(StopHold&&) = delete;
        StopHold(const StopHold&) = delete;
        ~StopHold();

    private:
        friend class Runtime;
        explicit StopHold(Engine& engine);
        Engine* engine_;
    };
    StopHold hold_stop();

    // Hands the memory that the allocator holds free back to the system, on the blocking
    // pool: at once, or if it last did so less than `free_memory_interval` ago, when that
    // interval is over. Asks in between come to one return. Callable from any thread.
    void return_free_memory_soon();

    // Ends the runtime: gives the blocking calls and the stop holds up to `stop_grace` to
    // finish, stops the lanes (tasks still pending are dropped), and waits for the
    // blocking pool only if it is done by then. A blocking call still inside the system
    // (a write to a folder that does not answer) is left to the end of the process, with
    // everything it may touch when it returns.
    void stop();

    // However often it is asked, the heap is walked at most this often.
    static constexpr std::chrono::seconds free_memory_interval{1};
    // How long teardown waits for blocking work.
    static constexpr std::chrono::seconds stop_grace{2};

private:
    struct Lane {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::atomic<std::size_t> load{0};
        std::thread thread;
    };

    // What the threads use, kept together so that it can outlive the runtime when a
    // blocking call cannot be waited for.
    struct Engine {
        explicit Engine(std::size_t blocking_threads) : blocking(blocking_threads) {}

        void begin_call();
        void end_call();
        // Until nothing is on the blocking pool (and, with `holds`, no stop hold lives),
        // or the deadline; true when nothing is.
        bool wait_until_idle(std::chrono::steady_clock::time_point deadline, bool holds);

        std::mutex busy_lock;
        std::condition_variable idle;
        std::size_t calls = 0;  // posted to the blocking pool and not yet done
        std::size_t holds = 0;  // stop holds alive

        // In this order: the pool and the timer go before the lanes their handlers return to.
        std::vector<std::unique_ptr<Lane>> lanes;
        asio::thread_pool blocking;
        std::optional<asio::steady_timer> free_memory_timer;  // on the first lane
    };

    void post_blocking(std::move_only_function<void()> call);
    // For an engine whose blocking pool was still inside a call when its runtime stopped:
    // such a thread cannot be joined, and the pool and the lanes that it returns to must
    // outlive it, so they go only with the process.
    static void leave_to_process_exit(std::unique_ptr<Engine> engine);

    // Declared before the engine: a connection's last handler, dropped as its lane goes,
    // may still ask for a return, and finds the runtime stopped.
    std::atomic<bool> stopped_{false};
    std::mutex free_memory_lock_;
    std::chrono::steady_clock::time_point free_memory_last_{};  // the latest return, done or set
    bool free_memory_waiting_ = false;                         // a return is set and not yet begun

    std::unique_ptr<Engine> engine_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F call) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<Result>, "a blocking call must return a value");
    static_assert(std::is_default_constructible_v<Result>, "a failed blocking call gives an empty result");
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
        [this](auto handler, F fn) {
            post_blocking([handler = std::move(handler), fn = std::move(fn)]() mutable {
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
