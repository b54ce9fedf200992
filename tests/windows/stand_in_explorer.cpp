// Stands in for a program a phone uploaded under the name explorer.exe: when run, it
// leaves a file named "stand-in-ran" beside itself.
#include <filesystem>
#include <fstream>

#include <windows.h>

int main() {
    wchar_t own[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    std::ofstream(std::filesystem::path(own).parent_path() / "stand-in-ran") << "ran";
    return 0;
}
