// Shared pieces of the application tests: a scratch folder, environment overrides that are
// undone afterwards, and driving one command call through dispatch_command.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../scratch_folder.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "server/runtime/runtime.hpp"
#include "shell/app.hpp"

namespace korvelund::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvelund-app-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() { testing::remove_folder_tree(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or unsets variables for the life of the object, then restores them.
class EnvOverride {
public:
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvOverride() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

using Answer = std::expected<nlohmann::json, std::string>;

// One page call: whether the table took it, and (when it did) the answer it sent.
struct CallOutcome {
    bool handled = false;
    std::optional<Answer> answer;
};

inline CallOutcome call_command(Runtime& runtime, shell::StateRegistry& states, const std::string& name,
                                nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation call{name, std::move(args),
                           shell::Reply([promise](Answer answer) { promise->set_value(std::move(answer)); }), &states,
                           &runtime};
    CallOutcome outcome;
    outcome.handled = dispatch_command(call);
    if (!outcome.handled) return outcome;
    if (future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) outcome.answer = future.get();
    return outcome;
}

}  // namespace korvelund::testing
