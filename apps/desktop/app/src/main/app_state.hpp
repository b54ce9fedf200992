// The application's one piece of mutable state, and the rule that picks the download folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/session/session.hpp"

namespace korvelund {

// The download folder and the running session, behind one lock that is held only to copy
// or replace them, never across a wait.
class AppState {
public:
    explicit AppState(std::filesystem::path download_dir) : download_dir_(std::move(download_dir)) {}

    std::filesystem::path download_dir() const;
    std::shared_ptr<ReceiverSession> session() const;

    // Makes a new session current. The one it replaces is released here; its tasks are
    // cancelled once nobody else (a running qr_state) holds it.
    void replace_session(std::filesystem::path download_dir, std::shared_ptr<ReceiverSession> session);

private:
    mutable std::mutex mutex_;
    std::filesystem::path download_dir_;
    std::shared_ptr<ReceiverSession> session_;
};

// How the shell names the type when it reports it.
inline constexpr const char* app_state_type_name = "korvelund::AppState";

// An environment variable's value; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> read_env_text(const char* name);

// DROP_DIR unchanged when non-empty; otherwise USERPROFILE (even empty), else HOME, else
// ".", joined with "Downloads". Creates nothing.
std::filesystem::path resolve_download_dir();

}  // namespace korvelund
