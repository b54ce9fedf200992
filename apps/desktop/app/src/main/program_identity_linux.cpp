// Linux: GTK names the window's class and Wayland application id after the program's name
// as GLib knows it, read once when GTK starts.
#include "program_identity.hpp"

#include <string>

#include <glib.h>

namespace korvelund {

void set_program_identity(std::string_view app_id) { g_set_prgname(std::string(app_id).c_str()); }

}  // namespace korvelund
