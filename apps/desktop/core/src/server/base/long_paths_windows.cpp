#include "server/base/long_paths.hpp"

#include <windows.h>

namespace korvelund {

std::filesystem::path long_path_form(const std::filesystem::path& path) {
    // The full path is made from the text alone, as the system would make it for an open:
    // the current folder for a relative one, "." and ".." taken out, "/" turned into "\".
    // The wide call does this for any length.
    const std::wstring& text = path.native();
    if (text.empty() || text.starts_with(L"\\\\?\\")) return path;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return path;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        // Too small: the answer is the size needed, the terminating zero included.
        full.resize(length);
    }
    return std::filesystem::path(extended_length_form(full));
}

}  // namespace korvelund
