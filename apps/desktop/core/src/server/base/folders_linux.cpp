#include "server/base/folders.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace korvelund {

std::vector<std::filesystem::path> folders_below_root(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> chain;
    std::filesystem::path prefix = dir.root_path();
    for (const auto& component : dir.relative_path()) {
        if (component.empty() || component == ".") continue;
        prefix /= component;
        chain.push_back(prefix);
    }
    return chain;
}

int make_one_folder(const std::filesystem::path& folder) {
    // The mode is narrowed by the process's umask, as any folder the user makes.
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    return errno;
}

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int already_exists_code() { return EEXIST; }

}  // namespace korvelund
