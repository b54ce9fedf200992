// The permission check in front of the command bridge: the program's own commands pass,
// the shell's own commands need a grant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace korvelund::shell {

// Every command of the shell itself carries this prefix.
inline constexpr std::string_view shell_command_prefix = "shell:";
inline constexpr std::string_view start_dragging_command = "shell:start_dragging";
inline constexpr std::string_view toggle_maximize_command = "shell:toggle_maximize";

// The shell's own command names, as its built-in manifests list them.
std::vector<std::string> builtin_shell_commands();

enum class CommandRoute {
    program,        // not the shell's: goes to the program's handler, no grant needed
    shell_allowed,  // a shell command the grant set allows
    shell_refused,  // a shell command without a grant, or one that is denied
};

CommandRoute route_command(const AccessControl& access, std::string_view command);

}  // namespace korvelund::shell
