#include "server/base/folders.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace korvelund {

int make_one_folder(const std::filesystem::path& folder) {
    // The mode is narrowed by the process's umask, as any folder the user makes.
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    return errno;
}

int already_exists_code() { return EEXIST; }

}  // namespace korvelund
