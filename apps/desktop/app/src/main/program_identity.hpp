// The name the desktop knows the running program by, which it matches to the program's
// desktop entry and icons.
#pragma once

#include <string_view>

namespace korvelund {

// Called first in main, before any window toolkit starts: on Linux the window's class and,
// on Wayland, its application id become `app_id`.
void set_program_identity(std::string_view app_id);

}  // namespace korvelund
