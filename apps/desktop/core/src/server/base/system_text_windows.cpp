/*
 * Windows bodies that convert between UTF-16 and UTF-8 by asking for the size first and converting
 * second. They read environment variables through the wide call, and they fetch system messages
 * with the trailing line breaks, spaces and one final period removed.
 */
#include "server/base/system_text.hpp"

#include <string_view>

#include <windows.h>

namespace korvelund {

std::string utf8_from_wide(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    // With no output buffer the call answers the size needed. The explicit length means no
    // terminating zero is counted.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    // A conversion failure yields an empty string.
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

std::optional<std::string> read_environment(const char* name) {
    const std::wstring wide_name = wide_from_utf8(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (got == 0) {
            // Zero with any other error, such as a variable that is set but empty, gives an empty
            // string rather than nullopt.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small: the answer is the size needed, the terminating zero included.
        if (got >= value.size()) {
            // For example, a 100-character value answers 101 on the first call; the buffer grows
            // to 101 and the second call returns 100.
            value.resize(got);
            continue;
        }
        value.resize(got);
        return utf8_from_wide(value);
    }
}

std::string system_error_text(int code) {
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    // On failure nothing was allocated, so this return needs no LocalFree.
    if (length == 0 || message == nullptr) return "Unknown error " + std::to_string(code);
    std::wstring_view text(message, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    // "Access is denied.\r\n" ends as "Access is denied".
    if (text.ends_with(L'.')) text.remove_suffix(1);
    // Converted before LocalFree, since the view points into the system's buffer.
    std::string utf8 = utf8_from_wide(text);
    ::LocalFree(message);
    return utf8;
}

}  // namespace korvelund
