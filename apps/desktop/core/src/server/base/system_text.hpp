// Text the operating system hands over, as UTF-8: environment variables, error messages,
// and paths. On Windows the narrow forms of these are in the ANSI code page, where a
// letter outside that page is lost, so the wide forms are read and converted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvelund {

// The variable's value as UTF-8; nullopt when unset. On Linux the bytes as they are,
// valid UTF-8 or not. Platform body: system_text_linux.cpp, system_text_windows.cpp.
std::optional<std::string> read_environment(const char* name);

// The system's message for an error code of its own (errno on Linux, a Windows error
// code on Windows), as UTF-8 without a final period or line break.
std::string system_error_text(int code);

// A path named by UTF-8 text, and a path as UTF-8 text. On Linux a path's bytes pass
// through unchanged both ways.
inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// UTF-8 and UTF-16 both ways; an invalid sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view wide);
#endif

}  // namespace korvelund
