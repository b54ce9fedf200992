/*
 * Reply is a one-shot handle on the answer to one page call. resolve, reject, the destructor and
 * move assignment all end in send, which takes the sink out of the reply before calling it, so at
 * most one answer is ever delivered. A reply that still holds its sink when dropped answers with
 * dropped_reply_error. The free functions build the error texts the bridge sends.
 */
#include <utility>

#include "shell/app.hpp"

namespace korvelund::shell {

Reply::Reply(Sink sink, std::string command)
    : sink_(std::make_shared<Sink>(std::move(sink))), command_(std::move(command)) {}

Reply::~Reply() { drop(); }

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The reply being overwritten is answered first, so its caller is not left waiting once it
        // loses its sink.
        drop();
        sink_ = std::move(other.sink_);
        command_ = std::move(other.command_);
    }
    return *this;
}

void Reply::drop() noexcept {
    // A call must never leave the page's promise waiting for ever.
    if (!sink_) return;
    // drop runs from the destructor and must not throw. The reset covers a throw while building
    // the message, before send has taken the sink.
    try {
        send(std::unexpected(dropped_reply_error(command_)));
    } catch (...) {
        sink_.reset();
    }
}

void Reply::resolve(nlohmann::ordered_json value) { send(std::move(value)); }

void Reply::reject(std::string error) { send(std::unexpected(std::move(error))); }

void Reply::send(std::expected<nlohmann::ordered_json, std::string> answer) {
    // Only the first answer counts; a moved-from or answered reply has no sink.
    auto sink = std::exchange(sink_, nullptr);
    // An empty Sink function is skipped.
    if (sink && *sink) (*sink)(std::move(answer));
}

std::string command_not_found_error(const std::string& command) {
    return "unknown command \"" + command + "\"";
}

std::string argument_error(const std::string& command, const std::string& key, const std::string& expected) {
    return "invalid argument \"" + key + "\" for command \"" + command + "\": expected " + expected;
}

std::string state_not_managed_error(const std::string& type_name) {
    return "state of type \"" + type_name + "\" is not managed";
}

std::string not_allowed_error(const std::string& command) {
    return "command \"" + command + "\" is not allowed";
}

std::string dropped_reply_error(const std::string& command) {
    // An empty command name gives the generic wording, as for a reply built without one.
    if (command.empty()) return "the call ended without an answer";
    return "command \"" + command + "\" ended without an answer";
}

}  // namespace korvelund::shell
