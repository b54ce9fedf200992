// Runs the real window page in the shell with commands answered by the test: the test
// body runs on a thread of its own and reaches the page and the window through the GTK
// main thread, so it can wait, answer a pending call, and read the page back in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "shell_harness.hpp"

namespace korvelund::shell::page_harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string read_source_file(const std::filesystem::path& relative) {
    std::ifstream in(std::filesystem::path(KORVELUND_SOURCE_DIR) / relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The page files as the program serves them: the page and, once it exists, its icon.
inline std::map<std::string, std::string> window_page_files() {
    std::map<std::string, std::string> files{{"/index.html", read_source_file("apps/desktop/ui/index.html")}};
    if (std::filesystem::exists(std::filesystem::path(KORVELUND_SOURCE_DIR) / "apps/desktop/ui/assets/icon.png")) {
        files["/assets/icon.png"] = read_source_file("apps/desktop/ui/assets/icon.png");
    }
    return files;
}

// The page's commands, answered by the test. Every call is logged; a call is answered at
// once when the test has set an automatic answer for its command, and otherwise waits in
// a queue until the test answers it.
class ScriptedCommands {
public:
    struct Logged {
        std::string command;
        nlohmann::json args;
        Clock::time_point at;
    };
    using Answer = std::function<void(Reply&)>;

    CommandHandler handler() {
        return [this](Invocation& call) {
            std::unique_lock lock(mutex_);
            log_.push_back({call.command, call.args, Clock::now()});
            if (auto it = automatic_.find(call.command); it != automatic_.end()) {
                auto answer = it->second;
                lock.unlock();
                answer(call.reply);
            } else {
                pending_[call.command].push_back(std::move(call.reply));
            }
            changed_.notify_all();
            return true;
        };
    }

    void answer_always(const std::string& command, Answer answer) {
        std::lock_guard lock(mutex_);
        automatic_[command] = std::move(answer);
    }

    // Waits for the oldest unanswered call of `command` and hands its reply out.
    std::optional<Reply> take(const std::string& command, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !pending_[command].empty(); })) {
            ADD_FAILURE() << "the page did not call " << command;
            return std::nullopt;
        }
        Reply reply = std::move(pending_[command].front());
        pending_[command].pop_front();
        return reply;
    }
    void resolve(const std::string& command, nlohmann::json value) {
        if (auto reply = take(command)) reply->resolve(std::move(value));
    }
    void reject(const std::string& command, std::string text) {
        if (auto reply = take(command)) reply->reject(std::move(text));
    }

    // Waits until the page has made `count` calls of `command` in all.
    bool wait_calls(const std::string& command, std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_locked(command) >= count; });
    }
    std::size_t count(const std::string& command) const {
        std::lock_guard lock(mutex_);
        return count_locked(command);
    }
    std::vector<Logged> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    std::size_t count_locked(const std::string& command) const {
        std::size_t n = 0;
        for (const auto& entry : log_) n += entry.command == command;
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Logged> log_;
    std::map<std::string, std::deque<Reply>> pending_;
    std::map<std::string, Answer> automatic_;
};

// The page's console lines, collected on the main thread and read by the test.
class ConsoleLines {
public:
    std::function<void(const ConsoleMessage&)> hook() {
        return [this](const ConsoleMessage& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    std::vector<ConsoleMessage> errors() const {
        std::lock_guard lock(mutex_);
        std::vector<ConsoleMessage> found;
        for (const auto& line : lines_) {
            if (line.level == "error") found.push_back(line);
        }
        return found;
    }
    bool wait_errors(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& line : lines_) n += line.level == "error";
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ConsoleMessage> lines_;
};

// The loaded page, seen from the test thread.
class PageDriver {
public:
    explicit PageDriver(Window& window) : window_(window) {}

    // Runs `work` on the GTK main thread and waits for it.
    void on_main(std::function<void(Window&)> work) {
        std::promise<void> done;
        post([&] {
            work(window_);
            done.set_value();
        });
        done.get_future().wait();
    }

    // Runs `body` as an async function in the page and returns its JSON result; a script
    // error or a stall fails the test and gives null.
    nlohmann::json eval(std::string body) {
        auto done = std::make_shared<std::promise<ScriptResult>>();
        auto answer = done->get_future();
        post([this, body = std::move(body), done] {
            window_.call_async_javascript(body, [done](ScriptResult result) { done->set_value(std::move(result)); });
        });
        if (answer.wait_for(15s) != std::future_status::ready) {
            ADD_FAILURE() << "the page did not answer a script";
            return nullptr;
        }
        auto result = answer.get();
        if (!result) {
            ADD_FAILURE() << "page script failed: " << result.error();
            return nullptr;
        }
        return *result;
    }

    // Polls a script expression until it is true.
    bool wait_for(const std::string& expression, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (eval("return !!(" + expression + ");") == true) return true;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the page never reached: " << expression;
        return false;
    }

    void close() {
        post([this] { window_.close(); });
    }

private:
    static void post(std::function<void()> work) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    Window& window_;
};

// Runs `scenario` once the page has loaded, then closes the window; returns when the
// shell has stopped.
inline void run_page(Builder& builder, AppContext context, std::function<void(PageDriver&)> scenario) {
    std::thread driver;
    std::unique_ptr<PageDriver> page;
    builder.on_page_loaded([&](Window& window) {
        if (page) return;
        page = std::make_unique<PageDriver>(window);
        driver = std::thread([&] {
            scenario(*page);
            page->close();
        });
    });
    EXPECT_EQ(harness::run_shell(builder, std::move(context)), 0);
    if (driver.joinable()) driver.join();
}

}  // namespace korvelund::shell::page_harness
