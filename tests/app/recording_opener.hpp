// A stand-in "xdg-open" placed first on PATH: each run records its arguments in a file of
// its own, so a test can check exactly what the program handed to the opener.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvelund::testing {

class RecordingOpener {
public:
    explicit RecordingOpener(const std::filesystem::path& root) : bin_(root / "bin"), records_(root / "records") {
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(records_);
        const auto script = bin_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "out=\"$OPENER_RECORDS/$$.rec\"\n"
                                 "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\"\n"
                                 "mv \"$out.tmp\" \"$out\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* old_path = std::getenv("PATH");
        saved_path_ = old_path ? old_path : "";
        ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
        ::setenv("OPENER_RECORDS", records_.c_str(), 1);
    }
    ~RecordingOpener() { ::setenv("PATH", saved_path_.c_str(), 1); }

    // The argument lists of the runs recorded so far, in no particular order.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> result;
        for (const auto& entry : std::filesystem::directory_iterator(records_)) {
            if (entry.path().extension() != ".rec") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<std::string> arguments;
            std::size_t start = 0;
            for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
                arguments.push_back(text.substr(start, end - start));
            }
            result.push_back(std::move(arguments));
        }
        return result;
    }

    // Waits (generously) until `count` runs have been recorded.
    std::vector<std::vector<std::string>> wait_for_runs(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto seen = runs();
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = runs();
        }
        return seen;
    }

    void clear() const {
        for (const auto& entry : std::filesystem::directory_iterator(records_)) std::filesystem::remove(entry.path());
    }

private:
    std::filesystem::path bin_;
    std::filesystem::path records_;
    std::string saved_path_;
};

}  // namespace korvelund::testing
