#include "server/base/console.hpp"

#include <cstdio>
#include <string>

#include <windows.h>

#include "server/base/system_text.hpp"

namespace korvelund {

void write_console_text(std::string_view text) {
    // A console shows UTF-16 text whatever its code page; a pipe or a file gets the UTF-8
    // bytes, as on Linux. One call per line either way.
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0) {
        const std::wstring wide = wide_from_utf8(text);
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace korvelund
