#include "server/base/long_paths.hpp"

namespace korvelund {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive(std::wstring_view text) {
    return text.size() >= 2 && text[1] == L':' &&
           ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
}

// The end of `count` components of `text` from `from` on, with the separator after the
// last one when there is one.
std::size_t past_components(std::wstring_view text, std::size_t from, int count) {
    std::size_t at = from;
    for (int i = 0; i < count && at < text.size(); ++i) {
        while (at < text.size() && !is_separator(text[at])) ++at;
        if (at < text.size()) ++at;
    }
    return at;
}

}  // namespace

std::wstring extended_length_form(std::wstring_view full) {
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return std::wstring(full);
    std::wstring extended;
    if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
        extended = L"\\\\?\\UNC\\";
        extended += full.substr(2);
    } else if (is_drive(full) && full.size() >= 3 && is_separator(full[2])) {
        extended = L"\\\\?\\";
        extended += full;
    } else {
        return std::wstring(full);
    }
    // The extended form takes no forward slash as a separator.
    for (wchar_t& c : extended) {
        if (c == L'/') c = L'\\';
    }
    return extended;
}

std::size_t windows_root_length(std::wstring_view full) {
    if (full.starts_with(L"\\\\?\\UNC\\")) return past_components(full, 8, 2);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
        // A drive ("\\?\C:\") or a volume or device of its own name ("\\?\Volume{...}\").
        return past_components(full, 4, 1);
    }
    if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) return past_components(full, 2, 2);
    if (is_drive(full)) return full.size() >= 3 && is_separator(full[2]) ? 3 : 2;
    return !full.empty() && is_separator(full[0]) ? 1 : 0;
}

}  // namespace korvelund
