#include "server/connection/connection_log.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "server/connection/append_file.hpp"
#include "server/runtime/runtime.hpp"

namespace korvelund {

ConnectionLog::ConnectionLog(Runtime& runtime, std::filesystem::path file)
    : runtime_(runtime), file_(std::move(file)) {}

bool ConnectionLog::append(std::string line) {
    {
        std::lock_guard lock(lock_);
        if (queue_.size() >= queue_limit) return false;
        queue_.push_back(std::move(line));
        if (draining_) return true;
        draining_ = true;
    }
    asio::co_spawn(runtime_.executor(), drain(shared_from_this()), asio::detached);
    return true;
}

asio::awaitable<void> ConnectionLog::drain(std::shared_ptr<ConnectionLog> self) {
    try {
        for (;;) {
            // What has gathered while the last append ran goes in one append, in order.
            std::string lines;
            {
                std::lock_guard lock(self->lock_);
                if (self->queue_.empty()) {
                    self->draining_ = false;
                    co_return;
                }
                for (const std::string& line : self->queue_) lines += line;
                self->queue_.clear();
            }
            auto write = [file = self->file_, lines = std::move(lines)] { return append_to_file(file, lines); };
            auto writing = self->runtime_.run_blocking(std::move(write));
            co_await std::move(writing);  // a failed append costs its lines and nothing else
        }
    } catch (const std::exception&) {
    }
    // Out of memory on the way: what is queued is dropped, and the next line starts anew.
    std::lock_guard lock(self->lock_);
    self->queue_.clear();
    self->draining_ = false;
}

}  // namespace korvelund
