// Handing things to the system's own programs: a folder to the file manager, a web link to
// the default handler. Neither waits for the program, and a failure to start it is ignored.
#pragma once

#include <filesystem>
#include <string>

namespace korvelund {

void launch_file_manager(const std::filesystem::path& folder);

// The link reaches the handler as one whole argument; nothing in it is interpreted.
void launch_link_opener(const std::string& url);

}  // namespace korvelund
