#include "server/base/folders.hpp"

#include "server/base/os_error.hpp"

namespace korvelund {

std::expected<void, std::string> create_folder_chain(const std::filesystem::path& dir) {
    // The root needs no creating, but a drive that is not mapped or a share that does not
    // answer leaves nothing to create in: it is asked first, so that a folder that is only a
    // root fails as one below it would. Each folder below it is made in turn. An existing one
    // is passed over even when it is not a folder: the next call then fails with the system's
    // own reason. Only the last one must turn out to be a folder.
    const FolderChain chain = folder_chain(dir);
    if (const int error = folder_error(chain.root); error != 0) return std::unexpected(describe_os_error(error));
    int last_error = 0;
    for (const auto& folder : chain.below) {
        last_error = make_one_folder(folder);
        if (last_error != 0 && last_error != already_exists_code()) {
            return std::unexpected(describe_os_error(last_error));
        }
    }
    if (last_error == already_exists_code() && folder_error(chain.below.back()) != 0) {
        return std::unexpected(describe_os_error(last_error));
    }
    return {};
}

}  // namespace korvelund
