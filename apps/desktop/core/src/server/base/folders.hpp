// Creating a folder with every missing parent, each failure as the system's own call reports it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace korvelund {

// Creates `dir` and its missing parents, one component at a time from the root down. A
// folder that exists already is success. A failure reads as the system's message and
// " (os error N)" of the call that failed: a regular file where the folder should be
// answers "File exists", one where a parent should be answers "Not a directory". Nothing is
// made outside `dir` and its parents: on Windows a share's "\\server\share\" is its root.
std::expected<void, std::string> create_folder_chain(const std::filesystem::path& dir);

// The folders from the first one below the root of `dir` down to `dir` itself, each named
// as the system opens it whatever its length. Platform body: folders_linux.cpp,
// folders_windows.cpp.
std::vector<std::filesystem::path> folders_below_root(const std::filesystem::path& dir);

// One folder, parent assumed present: 0 when created, else the system's error code.
int make_one_folder(const std::filesystem::path& folder);

// Whether `path` is a folder, or a link to one.
bool is_folder(const std::filesystem::path& path);

// The system's code for "a file or folder of that name exists already".
int already_exists_code();

}  // namespace korvelund
