// The command table through which the window page reaches native code.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "banner.hpp"
#include "shell/app.hpp"

namespace korvelund {

enum class Command { start_session, qr_state, banner, open_url, open_folder };

// Exact, case-sensitive match against the five command names.
std::optional<Command> match_command(std::string_view name);

// The shell's command handler. start_session, qr_state and banner run as detached tasks on
// the shell's runtime; open_url and open_folder run here, on the delivering thread. Returns
// false for a name outside the table, leaving the call for the shell to reject.
bool dispatch_command(shell::Invocation& call);

// The banner command's answer: the reply object, or JSON null when there is no banner.
nlohmann::json banner_reply_json(const std::optional<BannerReply>& reply);

}  // namespace korvelund
