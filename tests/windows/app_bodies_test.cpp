// The Windows bodies of the application and the core's text from the system, under a
// Russian code page: environment variables and error messages reach the program as UTF-8,
// the folder opener runs the system's explorer and never an uploaded explorer.exe, the
// session file replaces an old one, and the window icon comes from the executable's resources.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <windows.h>
#include <tlhelp32.h>

#include "app_state.hpp"
#include "open_external.hpp"
#include "server/base/folders.hpp"
#include "server/base/os_error.hpp"
#include "server/base/system_text.hpp"
#include "server/base/utf8.hpp"
#include "server/connection/connection.hpp"
#include "server/state/tokens.hpp"
#include "session_commands.hpp"
#include "window_icon.hpp"

namespace korvelund {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the variable for the C runtime and the system alike; an empty value removes it.
void set_variable(const wchar_t* name, const wchar_t* value) {
    ::_wputenv_s(name, value);
    ::SetEnvironmentVariableW(name, *value == L'\0' ? nullptr : value);
}

bool has_cyrillic(const std::string& utf8) {
    for (std::size_t at = 0; at < utf8.size();) {
        const DecodedScalar scalar = decode_scalar(utf8, at);
        if (scalar.valid && scalar.value >= U'\u0400' && scalar.value <= U'\u04FF') return true;
        at += scalar.length;
    }
    return false;
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASCII name: wine keeps file names in the build machine's locale, which may
        // have no Cyrillic.
        dir_ = fs::temp_directory_path() / ("korvelund-windows-" + new_token().substr(0, 8));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST(SystemText, TheCodePageHereIsRussian) { ASSERT_EQ(::GetACP(), 1251u) << "the test runs under LC_ALL=ru_RU.UTF-8"; }

TEST(SystemText, TheDownloadFolderKeepsLettersOutsideTheCodePage) {
    const struct {
        const wchar_t* drop_dir;
        const wchar_t* profile;
        std::wstring expected;
    } cases[] = {
        {L"", L"C:\\Users\\Иван", L"C:\\Users\\Иван\\Downloads"},
        {L"", L"C:\\Users\\Zoë 名前", L"C:\\Users\\Zoë 名前\\Downloads"},
        {L"D:\\Приём", L"C:\\Users\\Иван", L"D:\\Приём"},
    };
    for (const auto& c : cases) {
        set_variable(L"DROP_DIR", c.drop_dir);
        set_variable(L"USERPROFILE", c.profile);
        EXPECT_EQ(resolve_download_dir().wstring(), c.expected);
    }
    set_variable(L"DROP_DIR", L"");
    set_variable(L"KORVELUND_BANNER_CONFIG", L"https://пример.test/баннер.json");
    EXPECT_EQ(read_env_text("KORVELUND_BANNER_CONFIG"), "https://пример.test/баннер.json");
    set_variable(L"KORVELUND_BANNER_CONFIG", L"");
    EXPECT_EQ(read_env_text("KORVELUND_BANNER_CONFIG"), std::nullopt);
}

TEST_F(Scratch, ErrorTextsAreUtf8InTheSystemsLanguage) {
    const std::string text = describe_os_error(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(is_valid_utf8(text)) << text;
    EXPECT_TRUE(has_cyrillic(text)) << text;
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_FALSE(text.find('\r') != std::string::npos || text.find(". (") != std::string::npos) << text;

    // A folder that cannot be made, below a file.
    std::ofstream(dir_ / "file") << "x";
    const auto made = create_folder_chain(dir_ / "file" / L"папка");
    ASSERT_FALSE(made);
    EXPECT_TRUE(is_valid_utf8(made.error())) << made.error();
}

TEST(SystemText, OnlyAFullTableOrMemoryPausesTheAcceptLoop) {
    EXPECT_TRUE(is_lasting_accept_failure(asio::error::no_descriptors));
    EXPECT_TRUE(is_lasting_accept_failure(asio::error::no_buffer_space));
    // 23 is ENFILE on Linux, ERROR_CRC here.
    EXPECT_FALSE(is_lasting_accept_failure(asio::error_code(ERROR_CRC, asio::system_category())));
    EXPECT_FALSE(is_lasting_accept_failure(asio::error::connection_aborted));
}

fs::path own_folder() {
    wchar_t own[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
    return fs::path(std::wstring(own, length)).parent_path();
}

// Ends every process this one started.
void end_children() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != ::GetCurrentProcessId()) continue;
        const HANDLE child = ::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
        if (child == nullptr) continue;
        ::TerminateProcess(child, 0);
        ::CloseHandle(child);
    }
    ::CloseHandle(snapshot);
}

// Whether a process this one started runs an explorer.exe of the Windows folder: the
// system's own, not a stand-in. (Windows names the Windows folder's program; wine names
// the copy in System32 that it runs for it.)
bool runs_the_system_explorer() {
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::wstring folder = std::wstring(windows, length) + L"\\";
    const std::wstring program = L"\\explorer.exe";
    const auto same = [](std::wstring_view a, std::wstring_view b) {
        return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                      TRUE) == CSTR_EQUAL;
    };
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != ::GetCurrentProcessId()) continue;
        const HANDLE child = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (child == nullptr) continue;
        wchar_t image[MAX_PATH];
        DWORD size = MAX_PATH;
        if (::QueryFullProcessImageNameW(child, 0, image, &size) != 0) {
            const std::wstring_view path(image, size);
            found = path.size() > folder.size() + program.size() && same(path.substr(0, folder.size()), folder) &&
                    same(path.substr(path.size() - program.size()), program);
        }
        ::CloseHandle(child);
    }
    ::CloseHandle(snapshot);
    return found;
}

bool run_and_wait(const fs::path& program) {
    std::wstring line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return false;
    }
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

// A program named explorer.exe in the application's folder or in the current folder, as
// one a phone uploaded into the download folder would be, is never what opens a folder:
// the system's own explorer is.
TEST_F(Scratch, OpeningAFolderNeverRunsAnExplorerBesideTheProgram) {
    const fs::path stand_in = fs::path(KORVELUND_STAND_IN);
    const fs::path beside_program = own_folder() / "explorer.exe";
    const fs::path in_current = dir_ / "explorer.exe";
    fs::copy_file(stand_in, beside_program, fs::copy_options::overwrite_existing);
    fs::copy_file(stand_in, in_current, fs::copy_options::overwrite_existing);
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);

    // The stand-in does leave its mark when it runs.
    ASSERT_TRUE(run_and_wait(in_current));
    ASSERT_TRUE(fs::exists(dir_ / "stand-in-ran"));
    fs::remove(dir_ / "stand-in-ran");

    launch_file_manager(dir_);
    // One program is started: whichever shows first, the system's explorer or a stand-in's
    // mark, is the one. A busy machine may take its time to start either.
    bool system_explorer = false;
    for (int i = 0; i < 300 && !system_explorer && !fs::exists(dir_ / "stand-in-ran") &&
                    !fs::exists(own_folder() / "stand-in-ran");
         ++i) {
        system_explorer = runs_the_system_explorer();
        if (!system_explorer) std::this_thread::sleep_for(100ms);
    }
    const bool ran = fs::exists(dir_ / "stand-in-ran") || fs::exists(own_folder() / "stand-in-ran");
    EXPECT_TRUE(system_explorer) << "the system's explorer was not started";
    // The system's explorer was started for real; it goes, so that it does not hold the
    // test's output open after the test.
    end_children();

    fs::current_path(previous);
    std::error_code ignored;
    fs::remove(beside_program, ignored);
    fs::remove(own_folder() / "stand-in-ran", ignored);
    EXPECT_FALSE(ran) << "an explorer.exe beside the program or in the current folder was run";
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Scratch, TheSessionFileReplacesAReadOnlyOldOne) {
    const fs::path file = dir_ / session_file_name;
    std::ofstream(file) << "old";
    ASSERT_NE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY), 0);
    ASSERT_TRUE(write_session_file(dir_, "new"));
    EXPECT_EQ(read_all(file), "new");
}

TEST_F(Scratch, AnOldSessionFileHeldOpenFailsTheWrite) {
    const fs::path file = dir_ / session_file_name;
    std::ofstream(file) << "old";
    const HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(write_session_file(dir_, "new"));
    ::CloseHandle(held);
    EXPECT_EQ(read_all(file), "old");
}

TEST(WindowIcon, ComesFromTheExecutablesResources) {
    const auto icon = load_window_icon(std::nullopt);
    ASSERT_TRUE(icon);
    EXPECT_GT(icon->width, 0u);
    EXPECT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4);
    bool opaque = false;
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) opaque = opaque || icon->rgba[i] == 255;
    EXPECT_TRUE(opaque);
}

}  // namespace
}  // namespace korvelund
