#include "server/connection/connection_log.hpp"

#include <exception>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "server/base/console.hpp"
#include "server/connection/append_file.hpp"

namespace korvelund {

ConnectionLog::ConnectionLog(Runtime& runtime, std::filesystem::path file)
    : runtime_(runtime), file_(std::move(file)) {}

bool ConnectionLog::append(std::string line) {
    {
        std::lock_guard lock(lock_);
        if (queue_.size() >= queue_limit) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
        if (draining_) return true;
        draining_ = true;
    }
    asio::co_spawn(runtime_.executor(), drain(shared_from_this(), runtime_.hold_stop()), asio::detached);
    return true;
}

namespace {

void report_dropped(std::size_t dropped) {
    if (dropped > 0) write_console_line("connection log: lines dropped: " + std::to_string(dropped));
}

}  // namespace

// The hold keeps the runtime's teardown waiting, within its grace, until the queue is empty.
asio::awaitable<void> ConnectionLog::drain(std::shared_ptr<ConnectionLog> self,
                                           [[maybe_unused]] Runtime::StopHold hold) {
    std::size_t dropped = 0;
    try {
        for (;;) {
            // What has gathered while the last append ran goes in one append, in order.
            std::string lines;
            {
                std::lock_guard lock(self->lock_);
                if (self->queue_.empty()) {
                    dropped = self->end_drain();
                    break;
                }
                for (const std::string& line : self->queue_) lines += line;
                self->queue_.clear();
            }
            auto write = [file = self->file_, lines = std::move(lines)] { return append_to_file(file, lines); };
            auto writing = self->runtime_.run_blocking(std::move(write));
            co_await std::move(writing);  // a failed append costs its lines and nothing else
        }
    } catch (const std::exception&) {
        // Out of memory on the way: what is queued is dropped, counted as such, and the next line
        // starts anew.
        std::lock_guard lock(self->lock_);
        self->dropped_ += self->queue_.size();
        self->queue_.clear();
        dropped = self->end_drain();
    }
    // Said off the lock, which the accepting lane takes for every line.
    report_dropped(dropped);
}

std::size_t ConnectionLog::end_drain() {
    draining_ = false;
    return std::exchange(dropped_, 0);
}

}  // namespace korvelund
