// Creating a folder with every missing parent, each failure as the system's own call reports it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace korvelund {

// Creates `dir` and its missing parents, one component at a time from the root down. A
// folder that exists already is success. A failure reads as the system's message and
// " (os error N)" of the call that failed: a regular file where the folder should be
// answers "File exists", one where a parent should be answers "Not a directory".
std::expected<void, std::string> create_folder_chain(const std::filesystem::path& dir);

// One folder, parent assumed present: 0 when created, else the system's error code.
// Platform body: folders_linux.cpp, folders_windows.cpp.
int make_one_folder(const std::filesystem::path& folder);

// The system's code for "a file or folder of that name exists already".
int already_exists_code();

}  // namespace korvelund
