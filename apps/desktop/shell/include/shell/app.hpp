// The shell's builder and command bridge: managed state, one command handler called on
// the GTK main thread, and run(), which opens the window and runs the event loop.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/runtime/runtime.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"

namespace korvelund::shell {

// Answers one page call exactly once, from any thread: resolve() fulfils the page's promise
// with a JSON value (object members keep the order in which they were added), reject()
// rejects it with a text. A reply dropped without an answer
// rejects the call, so no promise hangs.
class Reply {
public:
    Reply() = default;
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept;  // an unanswered reply it replaces is dropped
    ~Reply();
    void resolve(nlohmann::ordered_json value);
    void reject(std::string error);
    // Implementation detail of the bridge (tests build replies from a callback).
    using Sink = std::function<void(std::expected<nlohmann::ordered_json, std::string>)>;
    // `command` names the call in the text sent when the reply is dropped unanswered.
    explicit Reply(Sink sink, std::string command = {});

private:
    void send(std::expected<nlohmann::ordered_json, std::string> answer);
    void drop() noexcept;
    std::shared_ptr<Sink> sink_;
    std::string command_;
};

// Managed state, found by type.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> states_;
};

// One call from the page, as the command handler sees it.
struct Invocation {
    std::string command;
    nlohmann::json args;  // the argument object (an empty object when none was given)
    Reply reply;
    StateRegistry* states = nullptr;
    Runtime* runtime = nullptr;
};

// Returns false when the command is not the handler's; the shell then rejects the call
// with command_not_found_error.
using CommandHandler = std::function<bool(Invocation& call)>;

// The shell's own rejection texts.
std::string command_not_found_error(const std::string& command);
std::string argument_error(const std::string& command, const std::string& key, const std::string& expected);
std::string state_not_managed_error(const std::string& type_name);
std::string not_allowed_error(const std::string& command);
// The rejection sent for a call whose reply was dropped without an answer.
std::string dropped_reply_error(const std::string& command);

class Builder {
public:
    Builder();
    ~Builder();

    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_->manage(std::move(value));
        return *this;
    }
    Builder& command_handler(CommandHandler handler);

    StateRegistry& states() { return *states_; }
    Runtime& runtime() { return *runtime_; }

    // Automation hooks, called on the GTK main thread: after every page load of the
    // internal origin that finished without error, and for every console line of the
    // page (console lines also go to standard output).
    Builder& on_page_loaded(std::function<void(Window&)> hook);
    Builder& on_console_message(std::function<void(const ConsoleMessage&)> hook);
    // Called with the address of every navigation the shell refused (it leaves the
    // internal origin).
    Builder& on_navigation_blocked(std::function<void(const std::string& uri)> hook);

    // Builds the window from the context and runs the GTK main loop until the window
    // closes; returns the loop's exit status (0 after an ordinary close), or a
    // description of what could not be built. Call it once per process, from the
    // thread that is to be the GTK main thread; the caller ends the process with the
    // status.
    std::expected<int, std::string> run(AppContext context);

private:
    std::shared_ptr<StateRegistry> states_;
    std::shared_ptr<Runtime> runtime_;
    CommandHandler handler_;
    std::function<void(Window&)> page_loaded_;
    std::function<void(const ConsoleMessage&)> console_message_;
    std::function<void(const std::string&)> navigation_blocked_;
};

}  // namespace korvelund::shell
