// The connection log in the download folder, written off the lanes: accepting a
// connection never waits for the disk, whatever the folder's file system does.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

namespace korvelund {

class Runtime;

class ConnectionLog : public std::enable_shared_from_this<ConnectionLog> {
public:
    // Lines waiting beyond this many are dropped, as a line whose append fails is.
    static constexpr std::size_t queue_limit = 4096;

    ConnectionLog(Runtime& runtime, std::filesystem::path file);

    // Queues one whole line; the appends run on the blocking pool, one at a time, in the
    // order of these calls. Never blocks on the file. Best effort: false when the line was
    // dropped because the queue is full.
    bool append(std::string line);

private:
    static asio::awaitable<void> drain(std::shared_ptr<ConnectionLog> self);

    Runtime& runtime_;  // outlives every session
    std::filesystem::path file_;
    std::mutex lock_;
    std::deque<std::string> queue_;
    bool draining_ = false;  // a drain is running and will see what is queued
};

}  // namespace korvelund
