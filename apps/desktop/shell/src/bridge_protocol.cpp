/*
 * Turns a page's JSON call text into a BridgeCall, and an answer into the JSON envelope sent back.
 * Parsing never throws, so bad input becomes an error text instead.
 */
#include "bridge_protocol.hpp"

namespace korvelund::shell {

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view message) {
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("malformed command call");
    auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) {
        return std::unexpected("the command name must be a string");
    }
    BridgeCall call{command->get<std::string>(), nlohmann::json::object()};
    auto args = parsed.find("args");
    // An absent or null args becomes an empty object, and any other value, even a number, is kept
    // as given. For example, {"command":"open","args":null} gives the args {}.
    if (args != parsed.end() && !args->is_null()) call.args = std::move(*args);
    return call;
}

std::string encode_bridge_answer(const std::expected<nlohmann::ordered_json, std::string>& answer) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    if (answer) {
        envelope["ok"] = *answer;
    } else {
        envelope["error"] = answer.error();
    }
    // Compact output with keys in insertion order, so an answer of 5 is written as {"ok":5}.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvelund::shell
