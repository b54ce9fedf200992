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
    : blocking_(default_threads(blocking_threads, 4)) {
    const std::size_t lanes = default_threads(worker_threads, 2);
    lanes_.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
    free_memory_timer_.emplace(executor());
    for (auto& lane : lanes_) {
        lane->thread = std::thread([&io = lane->io] { io.run(); });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    stopped_.store(true);
    for (auto& lane : lanes_) {
        lane->work.reset();
        lane->io.stop();
    }
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) lane->thread.join();
    }
    blocking_.stop();
    blocking_.join();
}

ConnectionLane Runtime::place_connection() {
    std::size_t chosen = 0;
    std::size_t least = lanes_.front()->load.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
        const std::size_t load = lanes_[i]->load.load(std::memory_order_relaxed);
        if (load < least) {
            least = load;
            chosen = i;
        }
    }
    Lane& lane = *lanes_[chosen];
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
    free_memory_timer_->expires_at(free_memory_last_);
    free_memory_timer_->async_wait([this](const asio::error_code& error) {
        if (error) return;
        {
            const std::lock_guard lock(free_memory_lock_);
            free_memory_waiting_ = false;
        }
        // The walk through a large heap may take its time: not on a lane.
        asio::post(blocking_, [] { release_freed_memory(); });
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
