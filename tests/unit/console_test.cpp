// Console lines from many threads at once, on standard error and standard output going to
// one file as they go to one terminal: each one arrives whole, never torn apart by or mixed
// with another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_folder.hpp"
#include "server/base/console.hpp"
#include "server/state/tokens.hpp"

namespace korvelund {
namespace {

// Standard output and standard error go into one file for the life of this object.
class CapturedConsole {
public:
    explicit CapturedConsole(const std::filesystem::path& file) : file_(file) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_output_ = ::dup(STDOUT_FILENO);
        saved_error_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedConsole() { restore(); }

    std::string take() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    void restore() {
        if (saved_error_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_output_, STDOUT_FILENO);
        ::dup2(saved_error_, STDERR_FILENO);
        ::close(saved_output_);
        ::close(saved_error_);
        saved_output_ = saved_error_ = -1;
    }

    std::filesystem::path file_;
    int saved_output_ = -1;
    int saved_error_ = -1;
};

TEST(ConsoleLine, LinesFromManyThreadsArriveWhole) {
    constexpr int threads = 8;
    constexpr int lines_per_thread = 400;
    // Each line names its writer and number and carries a body of a length of its own,
    // some far longer than one stdio buffer, so a torn line cannot pass for a whole one.
    // Every third line is one a script reads on standard output, as the receiver's payload.
    auto line_of = [](int writer, int number) {
        const std::size_t body = 1 + static_cast<std::size_t>((writer * 131 + number * 37) % 5000);
        return "lan check: fail (" + std::to_string(writer) + ":" + std::to_string(number) + "): " +
               std::string(body, static_cast<char>('a' + writer));
    };

    const testing::ScratchFolder scratch("console");
    std::filesystem::create_directories(scratch.path());
    const auto file = scratch.path() / "console";
    std::string written;
    {
        CapturedConsole captured(file);
        std::vector<std::thread> writers;
        for (int writer = 0; writer < threads; ++writer) {
            writers.emplace_back([&line_of, writer] {
                for (int number = 0; number < lines_per_thread; ++number) {
                    if (number % 3 == 0) {
                        write_output_line(line_of(writer, number));
                    } else {
                        write_console_line(line_of(writer, number));
                    }
                }
            });
        }
        for (auto& thread : writers) thread.join();
        written = captured.take();
    }

    std::map<std::string, int> expected;
    for (int writer = 0; writer < threads; ++writer) {
        for (int number = 0; number < lines_per_thread; ++number) ++expected[line_of(writer, number)];
    }
    std::map<std::string, int> seen;
    std::size_t start = 0;
    while (start < written.size()) {
        const std::size_t end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
        ++seen[written.substr(start, end - start)];
        start = end + 1;
    }
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(seen == expected) << "a line arrived torn or mixed with another";
}

}  // namespace
}  // namespace korvelund
