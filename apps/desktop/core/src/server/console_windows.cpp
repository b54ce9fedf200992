#include "server/console.hpp"

#include <cstdio>
#include <string>

#include <windows.h>

#include "server/system_text.hpp"

namespace korvelund {

void write_console_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    // A console shows UTF-16 text whatever its code page; a pipe or a file gets the UTF-8
    // bytes, as on Linux. One call per line either way.
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0) {
        const std::wstring wide = wide_from_utf8(line);
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korvelund
