// Paths under the download folder that the system opens whatever their length. On Windows a
// path past 259 characters opens only in the extended-length form ("\\?\C:\...",
// "\\?\UNC\server\share\..."), which the system takes as it is: no "." or "..", no
// forward slashes, no cutting of trailing dots or spaces, no device names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvelund {

// The extended-length form of a full Windows path with backslashes, as GetFullPathNameW
// gives it: a drive path gets "\\?\" in front, a share path "\\server\share\..." becomes
// "\\?\UNC\server\share\...". A path already in that form or in the device form ("\\.\")
// and one that is not full (relative, or rooted without a drive) stay as they are.
std::wstring extended_length_form(std::wstring_view full);

// How many characters of a full Windows path are its root, with the separator after it:
// "C:\" for a drive, "\\server\share\" for a share, and the same behind "\\?\", "\\?\UNC\"
// or "\\.\". Nothing below the root is a folder that can be made; the root itself never is.
std::size_t windows_root_length(std::wstring_view full);

// `path` as the receiver and the program open what lies under it. On Windows the full path
// in the extended-length form (a relative one is resolved against the current folder
// first), on Linux `path` as it is. Platform body: long_paths_linux.cpp,
// long_paths_windows.cpp.
std::filesystem::path long_path_form(const std::filesystem::path& path);

}  // namespace korvelund
