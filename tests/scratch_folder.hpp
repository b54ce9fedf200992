#pragma once
// A test's own place under the temporary folder, removed with all it holds when the test is
// done with it: when it passed, and as well when an assertion ended it early or it threw.
#include <filesystem>
#include <string>
#include <system_error>

#include "server/state/tokens.hpp"

namespace korvelund::testing {

class ScratchFolder {
public:
    // Names the place (korvelund-WHAT-XXXXXXXX); the test makes it when it needs it.
    explicit ScratchFolder(const std::string& what)
        : path_(std::filesystem::temp_directory_path() / ("korvelund-" + what + "-" + new_token().substr(0, 8))) {}
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace korvelund::testing
