// Windows: the file manager and the taskbar take the program's name and icon from the
// executable's own resources, so there is nothing to set at run time.
#include "program_identity.hpp"

namespace korvelund {

void set_program_identity(std::string_view) {}

}  // namespace korvelund
