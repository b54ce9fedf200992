// What travels between the page's script and the shell: a call as JSON text one way, an
// answer envelope the other. The page's side lives in the scripts of page_scripts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvelund::shell {

// The script message channels the shell registers with the browser view.
inline constexpr const char* bridge_channel = "korvelundBridge";
inline constexpr const char* console_channel = "korvelundConsole";

struct BridgeCall {
    std::string command;
    nlohmann::json args;  // an empty object when the page gave none
};

// {"command": text, "args": value?} -> the call, or a text that rejects it.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view message);

// {"ok": value} for an answer, {"error": text} for a rejection. Invalid UTF-8 in texts
// is replaced rather than failing, so every answer reaches the page.
std::string encode_bridge_answer(const std::expected<nlohmann::ordered_json, std::string>& answer);

}  // namespace korvelund::shell
