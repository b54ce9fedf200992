// Runs the shell in a test: a page made of in-memory files, browser data in a private
// folder, and a watchdog that fails the test instead of letting it hang.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <glib.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"

namespace korvelund::shell::harness {

class MemoryAssets : public AssetProvider {
public:
    explicit MemoryAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    }
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override {
        std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> all;
        for (const auto& [key, bytes] : files_) {
            all.emplace_back(key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        }
        return all;
    }
    std::vector<std::string> page_csp_hashes(std::string_view) const override { return {}; }

private:
    std::map<std::string, std::string> files_;
};

// The program's window as the application describes it, with a page of test files.
inline AppContext make_context(std::map<std::string, std::string> files) {
    WindowDescription window;
    window.title = "Korvelund";
    window.width = 420.0;
    window.height = 700.0;
    window.min_width = 380.0;
    window.min_height = 620.0;
    window.center = true;
    AppContext context;
    context.config.product_name = "Korvelund";
    context.config.identifier = "org.korvelund.shelltest";
    context.config.windows = {window};
    context.config.with_global_api = true;
    context.assets = std::make_unique<MemoryAssets>(std::move(files));
    context.access_control = default_access_control({});
    context.global_api_scripts = std::vector<std::string>{global_api_script()};
    return context;
}

// The browser data folders this process has made.
inline std::vector<std::filesystem::path>& browser_data_folders() {
    static std::vector<std::filesystem::path> folders;
    return folders;
}

// The browser's helper processes still running: children of this process, named after the
// browser. They outlive the window, are started anew when one ends while the process runs
// on, and keep writing into the data folders.
inline std::vector<pid_t> browser_helpers() {
    const std::string parent = std::to_string(::getpid());
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.find("(WebKit") == std::string::npos) continue;
        // After the command's closing parenthesis: state, then the parent's id.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        std::string ppid;
        fields >> state >> ppid;
        if (ppid == parent && state != "Z") found.push_back(static_cast<pid_t>(std::stoi(entry.path().filename())));
    }
    return found;
}

// Removes the browser data as the process ends, whether its tests passed or not: the
// helpers are ended first, so that none writes there afterwards.
inline void remove_browser_data() {
    for (const pid_t helper : browser_helpers()) ::kill(helper, SIGTERM);
    // Generously: one that is still running after this could write there again.
    for (int wait = 0; wait < 600 && !browser_helpers().empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::error_code ignored;
    for (const auto& folder : browser_data_folders()) std::filesystem::remove_all(folder, ignored);
    browser_data_folders().clear();
}

// Each test process gets its own browser data, so parallel tests share nothing.
inline void isolate_browser_data() {
    std::string base = (std::filesystem::temp_directory_path() / "korvelund-gui-XXXXXX").string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    if (browser_data_folders().empty()) std::atexit(remove_browser_data);
    browser_data_folders().push_back(base);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
}

// Runs the window until a step closes it; a test that stalls fails after `limit`.
inline int run_shell(Builder& builder, AppContext context, std::chrono::seconds limit = std::chrono::seconds(60)) {
    isolate_browser_data();
    g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer) -> gboolean {
            ADD_FAILURE() << "the window test did not finish in time";
            remove_browser_data();
            std::fflush(nullptr);
            std::_Exit(1);
        },
        nullptr);
    auto status = builder.run(std::move(context));
    EXPECT_TRUE(status.has_value()) << status.error();
    return status.value_or(-1);
}

// Runs `step` on the main loop soon, outside the signal that is being handled now.
inline void post_step(std::function<void()> step) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> step(static_cast<std::function<void()>*>(data));
            (*step)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(step)));
}

// Evaluates `body` as an async function in the page and hands the JSON result to `check`;
// a script error fails the test.
inline void in_page(Window& window, std::string body, std::function<void(const nlohmann::json&)> check) {
    window.call_async_javascript(std::move(body), [check = std::move(check)](ScriptResult result) {
        if (!result) {
            ADD_FAILURE() << "page script failed: " << result.error();
            return;
        }
        check(*result);
    });
}

}  // namespace korvelund::shell::harness
