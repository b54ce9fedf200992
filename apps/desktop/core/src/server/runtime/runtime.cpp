#include "server/runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>

#include "server/base/console.hpp"
#include "server/runtime/processors.hpp"
#include "server/runtime/release_memory.hpp"

namespace korvelund {

namespace {

void report_task_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // A cancelled task may end by throwing at its next wait: that is how it stops.
        if (e.code() == asio::error::operation_aborted) return;
        write_console_line(std::string("задача завершилась с ошибкой: ") + e.what());
    } catch (const std::exception& e) {
        write_console_line(std::string("задача завершилась с ошибкой: ") + e.what());
    } catch (...) {
        write_console_line("задача завершилась с ошибкой");
    }
}

std::size_t default_threads(std::size_t wanted, std::size_t minimum) {
    if (wanted > 0) return wanted;
    // More worker threads than the processors this process may run on only add switches.
    return std::max<std::size_t>(minimum, usable_processor_count());
}

}  // namespace

void TaskHandle::abort() const {
    if (!signal_) return;
    // The signal is emitted on the task's own strand: a cancellation slot may only be
    // touched from the executor that runs the task.
    asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : engine_(std::make_unique<Engine>(default_threads(blocking_threads, 4))) {
    const std::size_t lanes = default_threads(worker_threads, 2);
    engine_->lanes.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) engine_->lanes.push_back(std::make_unique<Lane>());
    engine_->free_memory_timer.emplace(executor());
    for (auto& lane : engine_->lanes) {
        lane->thread = std::thread([&io = lane->io] { io.run(); });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (!engine_ || stopped_.exchange(true)) return;
    Engine& engine = *engine_;
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    // The lanes still run meanwhile, so work of several calls in a row goes on to its next.
    engine.wait_until_idle(deadline, true);
    for (auto& lane : engine.lanes) {
        lane->work.reset();
        lane->io.stop();
    }
    for (auto& lane : engine.lanes) {
        if (lane->thread.joinable()) lane->thread.join();
    }
    // A call the lanes started meanwhile has what is left of the time.
    const bool idle = engine.wait_until_idle(deadline, false);
    engine.blocking.stop();
    if (idle) {
        engine.blocking.join();
        return;
    }
    leave_to_process_exit(std::move(engine_));
}

void Runtime::leave_to_process_exit(std::unique_ptr<Engine> engine) {
    // Never destroyed, so nothing waits for those threads at exit either; the list keeps
    // what it holds reachable, so a leak check does not count it as lost.
    static auto* const left = new std::vector<std::unique_ptr<Engine>>;
    static std::mutex lock;
    const std::lock_guard held(lock);
    left->push_back(std::move(engine));
}

void Runtime::Engine::begin_call() {
    const std::lock_guard lock(busy_lock);
    ++calls;
}

void Runtime::Engine::end_call() {
    const std::lock_guard lock(busy_lock);
    --calls;
    if (calls == 0 && holds == 0) idle.notify_all();
}

bool Runtime::Engine::wait_until_idle(std::chrono::steady_clock::time_point deadline, bool with_holds) {
    std::unique_lock lock(busy_lock);
    return idle.wait_until(lock, deadline, [&] { return calls == 0 && (!with_holds || holds == 0); });
}

void Runtime::post_blocking(std::move_only_function<void()> call) {
    Engine& engine = *engine_;
    engine.begin_call();
    asio::post(engine.blocking, [&engine, call = std::move(call)]() mutable {
        call();
        call = nullptr;  // what it holds goes too before the call counts as done
        engine.end_call();
    });
}

Runtime::StopHold::StopHold(Engine& engine) : engine_(&engine) {
    const std::lock_guard lock(engine.busy_lock);
    ++engine.holds;
}

Runtime::StopHold::~StopHold() {
    if (!engine_) return;
    const std::lock_guard lock(engine_->busy_lock);
    --engine_->holds;
    if (engine_->calls == 0 && engine_->holds == 0) engine_->idle.notify_all();
}

Runtime::StopHold Runtime::hold_stop() { return StopHold(*engine_); }

ConnectionLane Runtime::place_connection() {
    std::size_t chosen = 0;
    const auto& lanes = engine_->lanes;
    std::size_t least = lanes.front()->load.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < lanes.size(); ++i) {
        const std::size_t load = lanes[i]->load.load(std::memory_order_relaxed);
        if (load < least) {
            least = load;
            chosen = i;
        }
    }
    Lane& lane = *engine_->lanes[chosen];
    return ConnectionLane(lane.io.get_executor(), chosen, lane.load);
}

void Runtime::return_free_memory_soon() {
    if (stopped_.load()) return;
    const std::lock_guard lock(free_memory_lock_);
    if (free_memory_waiting_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto due = free_memory_last_ + free_memory_interval;
    free_memory_waiting_ = true;
    free_memory_last_ = std::max(now, due);
    auto& timer = *engine_->free_memory_timer;
    timer.expires_at(free_memory_last_);
    timer.async_wait([this](const asio::error_code& error) {
        if (error) return;
        {
            const std::lock_guard lock(free_memory_lock_);
            free_memory_waiting_ = false;
        }
        // The walk through a large heap may take its time: not on a lane.
        post_blocking([] { release_freed_memory(); });
    });
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::any_io_executor strand = asio::make_strand(executor());
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr error) {
                       report_task_failure(error);
                   }));
    return TaskHandle(std::move(signal), std::move(strand));
}

void Runtime::spawn_detached(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(executor()), std::move(task), report_task_failure);
}

}  // namespace korvelund
