#include "open_external.hpp"

#include <string>
#include <string_view>

#include <windows.h>
#include <shellapi.h>

namespace korvelund {

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument quoted the way the C runtime splits a command line: inside quotes, a run of
// backslashes is doubled only before a quote or the closing quote.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

void launch_file_manager(const std::filesystem::path& folder) {
    // The system's own explorer.exe, by its full path: a bare name is looked up in the
    // application's folder and the current folder before the system's, and the download
    // folder is where an uploaded program would sit.
    std::wstring windows(MAX_PATH, L'\0');
    const UINT length = GetSystemWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    if (length == 0 || length >= windows.size()) return;
    windows.resize(length);
    const std::wstring program = (std::filesystem::path(windows) / L"explorer.exe").wstring();
    std::wstring line;
    append_quoted(line, program);
    line += L' ';
    append_quoted(line, folder.wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        // Not waited for: the handles are all this process keeps of it.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

void launch_link_opener(const std::string& url) {
    // The shell's own "open" verb takes the link as one string, so no command interpreter
    // sees it and characters such as & | ^ < > stay part of the link.
    const std::wstring wide = widen(url);
    if (wide.empty()) return;
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace korvelund
