#include "server/base/console.hpp"

#include <string>

#include <windows.h>

#include "server/base/system_text.hpp"

namespace korvelund {

void write_console_text(ConsoleStream stream, std::string_view text) {
    // A console shows UTF-16 text whatever its code page; a pipe or a file gets the UTF-8
    // bytes, as on Linux. Either way the line goes to the handle itself in one call: the C
    // runtime's streams hand a line to a console in several writes, between which another
    // thread's line lands, and hold it back in a buffer when it is no console.
    const HANDLE handle = ::GetStdHandle(stream == ConsoleStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode) != 0) {
        const std::wstring wide = wide_from_utf8(text);
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // A pipe takes a line whole; only a full disk or a closed reader stops it short.
    while (!text.empty()) {
        DWORD written = 0;
        if (::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 ||
            written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

}  // namespace korvelund
