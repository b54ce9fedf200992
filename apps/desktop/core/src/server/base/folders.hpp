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
// answers "File exists", one where a parent should be answers "Not a directory", a root
// that is not there (a drive that is not mapped, a share that does not answer) answers as
// the system's query of it does, whether or not any folder lies below it. Nothing is made
// outside `dir` and its parents: on Windows a share's "\\server\share\" is its root.
std::expected<void, std::string> create_folder_chain(const std::filesystem::path& dir);

// The root of a folder's path, which is never made but must be there, and the folders from
// the first one below it down to the folder itself.
struct FolderChain {
    std::filesystem::path root;
    std::vector<std::filesystem::path> below;
};

// `dir` split into its root and the folders below it, each named as the system opens it
// whatever its length. A relative path's root is the current folder. Platform body:
// folders_linux.cpp, folders_windows.cpp.
FolderChain folder_chain(const std::filesystem::path& dir);

// One folder, parent assumed present: 0 when created, else the system's error code.
int make_one_folder(const std::filesystem::path& folder);

// 0 when `path` is a folder, or a link to one; else the system's code for why it cannot be
// read as one (not there, not reachable, or something other than a folder).
int folder_error(const std::filesystem::path& path);

// The system's code for "a file or folder of that name exists already".
int already_exists_code();

}  // namespace korvelund
