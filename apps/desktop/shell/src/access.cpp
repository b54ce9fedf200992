/*
 * Decides where a command from the page goes. A name in the manifest list, or one with the shell
 * prefix, belongs to the shell and needs a grant; every other name is routed to the program's
 * handler without any check.
 */
#include "access.hpp"

#include <algorithm>

namespace korvelund::shell {

std::vector<std::string> builtin_shell_commands() {
    return {std::string(start_dragging_command), std::string(toggle_maximize_command)};
}

AccessControl default_access_control(GrantSet grants) {
    return AccessControl{builtin_shell_commands(), std::move(grants)};
}

CommandRoute route_command(const AccessControl& access, std::string_view command) {
    const bool listed = std::find(access.manifests.begin(), access.manifests.end(), command) != access.manifests.end();
    // An unlisted name that still starts with "shell:" counts as the shell's, so it needs a grant
    // and is never handed to the program.
    if (!listed && !command.starts_with(shell_command_prefix)) return CommandRoute::program;
    const std::string name(command);
    // A deny always wins over an allow.
    if (access.grants.deny.contains(name) || !access.grants.allow.contains(name)) return CommandRoute::shell_refused;
    return CommandRoute::shell_allowed;
}

}  // namespace korvelund::shell
