// The commands that deal with the receiver session and the download folder: starting a
// session (and writing its session file), the QR state the window shows, opening the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "server/runtime/runtime.hpp"
#include "server/state/receiver_state.hpp"

namespace korvelund {

inline constexpr std::string_view session_file_name = ".korvelund-session.json";

struct StartSessionReply {
    std::string dir;
};

struct QrStateReply {
    std::string payload;
    std::string svg;
    std::uint64_t seconds_left = 0;
};

// Resolves and creates the download folder, starts a receiver there, writes the session
// file and makes the new session current. Errors: "папка: {}", "не удалось поднять сервер: {}".
asio::awaitable<std::expected<StartSessionReply, std::string>> start_session(Runtime& runtime,
                                                                               std::shared_ptr<AppState> state);

// The current session's payload, its QR code and the seconds until the token changes.
// Errors: "сессия не запущена", or the QR encoder's own text.
std::expected<QrStateReply, std::string> qr_state(const AppState& state);

// Starts the file manager on the current download folder; never fails.
void open_folder(const AppState& state);

// {"dir","host","payload","pin","port","sid"}: compact, keys in byte order, no newline.
std::string session_file_text(const std::filesystem::path& dir, const SessionInfo& info, const std::string& payload);

// Replaces DIR/.korvelund-session.json with the text. The file holds the access token, so it
// is created readable by its owner only, whatever bits an earlier file had. False on failure.
// Platform body: session_file_linux.cpp, session_file_windows.cpp.
bool write_session_file(const std::filesystem::path& dir, std::string_view text);

nlohmann::ordered_json to_json(const StartSessionReply& reply);
nlohmann::ordered_json to_json(const QrStateReply& reply);

}  // namespace korvelund
