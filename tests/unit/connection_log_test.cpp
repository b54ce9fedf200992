// The connection log's queue: lines that do not fit while the folder does not answer are
// dropped, counted, and the count is said once on the console when the queue drains.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../scratch_folder.hpp"
#include "captured_stderr.hpp"
#include "server/connection/connection_log.hpp"
#include "server/runtime/runtime.hpp"

namespace korvelund {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStderr;
using testing::ScratchFolder;

template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(ConnectionLogQueue, LinesDroppedWhileTheFolderHangsAreCountedOnceItAnswers) {
    ScratchFolder scratch("connection-log");
    std::filesystem::create_directories(scratch.path());
    // Opening a fifo that nobody reads waits, as a folder that has stopped answering does.
    const std::filesystem::path file = scratch.path() / ".connections.log";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

    CapturedStderr console(scratch.path() / "console");
    std::string kept;
    std::size_t dropped = 0;
    {
        Runtime runtime(1, 2);
        const auto log = std::make_shared<ConnectionLog>(runtime, file);
        // The first append may take any number of lines along before it waits on the
        // folder; after it, no more than the queue's limit wait.
        for (std::size_t i = 0; i < 2 * ConnectionLog::queue_limit + 100; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            if (log->append(line)) {
                kept += line;
            } else {
                ++dropped;
            }
        }
        ASSERT_GT(dropped, 0u);
        EXPECT_EQ(console.said().find("connection log"), std::string::npos) << "nothing is said while it waits";

        // The folder answers again: what was kept arrives whole and in order, then the count.
        const int reader = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string arrived;
        EXPECT_TRUE(wait_for([&] {
            char buffer[65536];
            for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
                arrived.append(buffer, static_cast<std::size_t>(got));
            }
            return arrived.size() >= kept.size();
        }));
        EXPECT_EQ(arrived, kept);
        const std::string said = "connection log: lines dropped: " + std::to_string(dropped) + "\n";
        EXPECT_TRUE(wait_for([&] { return console.said().find(said) != std::string::npos; })) << console.said();

        // Once said, the count starts anew: a line that fits says nothing more.
        EXPECT_TRUE(log->append("one more\n"));
        EXPECT_TRUE(wait_for([&] {
            char buffer[256];
            for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
                arrived.append(buffer, static_cast<std::size_t>(got));
            }
            return arrived.ends_with("one more\n");
        }));
        ::close(reader);
    }
    EXPECT_EQ(count_of(console.said(), "connection log:"), 1u) << console.said();
}

}  // namespace
}  // namespace korvelund
