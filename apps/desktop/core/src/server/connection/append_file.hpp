// Appending a few bytes to a text file: one open for appending (creating the file when it
// is missing), one write, one close. Platform bodies: append_file_linux.cpp,
// append_file_windows.cpp.
#pragma once

#include <filesystem>
#include <string_view>

namespace korvelund {

// False when the file cannot be opened or the bytes cannot all be written.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvelund
