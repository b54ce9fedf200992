#pragma once
// A test's own place under the temporary folder, removed with all it holds when the test is
// done with it: when it passed, and as well when an assertion ended it early or it threw.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "server/state/tokens.hpp"

namespace korvelund::testing {

// Removes a folder with all it holds. A session's connection log is appended off the
// connections' way, so its last line may still land just after the session has gone:
// the removal is tried again for a few seconds until nothing is left.
inline void remove_folder_tree(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 250; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (!error && !std::filesystem::exists(path, error)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class ScratchFolder {
public:
    // Names the place (korvelund-WHAT-XXXXXXXX); the test makes it when it needs it.
    explicit ScratchFolder(const std::string& what)
        : path_(std::filesystem::temp_directory_path() / ("korvelund-" + what + "-" + new_token().substr(0, 8))) {}
    ~ScratchFolder() { remove_folder_tree(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace korvelund::testing
