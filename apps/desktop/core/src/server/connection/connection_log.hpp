// The connection log in the download folder, written off the lanes: accepting a
// connection never waits for the disk, whatever the folder's file system does. The log
// lives as long as its drain: lines queued when the session ends are still written, and
// at the runtime's teardown they have its grace to be.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "server/runtime/runtime.hpp"

namespace korvelund {

class ConnectionLog : public std::enable_shared_from_this<ConnectionLog> {
public:
    // Lines waiting beyond this many are dropped, as a line whose append fails is. How
    // many were dropped is said once on the console when the queue has drained again.
    static constexpr std::size_t queue_limit = 4096;

    ConnectionLog(Runtime& runtime, std::filesystem::path file);

    // Queues one whole line; the appends run on the blocking pool, one at a time, in the
    // order of these calls. Never blocks on the file. Best effort: false when the line was
    // dropped because the queue is full.
    bool append(std::string line);

private:
    static asio::awaitable<void> drain(std::shared_ptr<ConnectionLog> self, Runtime::StopHold hold);
    // Under lock_: the queue is empty and the drain ends; the lines dropped since the
    // last drain ended.
    std::size_t end_drain();

    Runtime& runtime_;  // outlives every session
    std::filesystem::path file_;
    std::mutex lock_;
    std::deque<std::string> queue_;
    bool draining_ = false;  // a drain is running and will see what is queued
    std::size_t dropped_ = 0;  // since the queue last drained
};

}  // namespace korvelund
