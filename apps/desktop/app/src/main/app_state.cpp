#include "app_state.hpp"

#include <string_view>

#include "server/base/system_text.hpp"
#include "server/base/utf8.hpp"

namespace korvelund {

std::filesystem::path AppState::download_dir() const {
    std::lock_guard lock(mutex_);
    return download_dir_;
}

std::shared_ptr<ReceiverSession> AppState::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void AppState::replace_session(std::filesystem::path download_dir, std::shared_ptr<ReceiverSession> session) {
    std::lock_guard lock(mutex_);
    download_dir_ = std::move(download_dir);
    // Dropping the earlier session only requests its tasks to stop; nothing waits here.
    session_ = std::move(session);
}

std::optional<std::string> read_env_text(const char* name) {
    std::optional<std::string> value = read_environment(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::filesystem::path resolve_download_dir() {
    if (auto drop = read_env_text("DROP_DIR"); drop && !drop->empty()) {
        return path_from_utf8(*drop);
    }
    std::string base = ".";
    if (auto profile = read_env_text("USERPROFILE")) {
        base = *profile;
    } else if (auto home = read_env_text("HOME")) {
        base = *home;
    }
    // operator/ adds a separator only when the base is non-empty and lacks a trailing one.
    return path_from_utf8(base) / "Downloads";
}

}  // namespace korvelund
