#include "server/base/folders.hpp"

#include <windows.h>

namespace korvelund {

int make_one_folder(const std::filesystem::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr) != 0) return 0;
    return static_cast<int>(::GetLastError());
}

int already_exists_code() { return ERROR_ALREADY_EXISTS; }

}  // namespace korvelund
