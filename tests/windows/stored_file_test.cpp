// The received file's calls on Windows: whatever name reaches them, they only ever create,
// open and write a plain file of the folder, never a device, a stream of another file or
// a folder; and the stamp the running digest keeps is the one the file shows once the
// writer has closed it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <windows.h>

#include "server/state/tokens.hpp"
#include "server/storage/stored_file.hpp"

namespace korvelund {
namespace {

namespace fs = std::filesystem;

class StoredFileOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korvelund-stored-" + new_token().substr(0, 8));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_F(StoredFileOnWindows, OpensNothingButAPlainFileOfTheFolder) {
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "photo.jpg") << "picture";
    const struct {
        const char* what;
        fs::path path;
    } cases[] = {
        {"the null device", dir_ / "NUL"},
        {"the null device with an extension", dir_ / "nul.txt"},
        {"the console", dir_ / "CON"},
        {"a serial port", dir_ / "COM1.log"},
        {"a stream of another file", dir_ / "photo.jpg:x"},
        {"a stream of a new file", dir_ / "new.bin:x"},
        {"a folder", dir_ / "folder"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(StoredFile::create_new(c.path), CreateOutcome::created) << c.what;
        EXPECT_FALSE(StoredFile::open_read_write(c.path)) << c.what;
        EXPECT_FALSE(StoredFile::open_existing(c.path)) << c.what;
        EXPECT_FALSE(StoredFile::open_read(c.path)) << c.what;
    }
    EXPECT_EQ(StoredFile::create_new(dir_ / "photo.jpg"), CreateOutcome::exists);
    EXPECT_EQ(StoredFile::create_new(dir_ / "plain.bin"), CreateOutcome::created);
    EXPECT_TRUE(StoredFile::open_read_write(dir_ / "plain.bin"));
    // Nothing else appeared in the folder, under any name.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 3u);
}

TEST_F(StoredFileOnWindows, TheStampAfterAWriteIsTheOneTheClosedFileShows) {
    const fs::path path = dir_ / "chunked.bin";
    ASSERT_EQ(StoredFile::create_new(path), CreateOutcome::created);
    FILETIME started{};
    ::GetSystemTimePreciseAsFileTime(&started);
    const std::array<std::uint8_t, 4096> bytes{1, 2, 3};
    const std::span<const std::uint8_t> piece(bytes);
    std::uint64_t offset = 0;
    for (int chunk = 0; chunk < 3; ++chunk) {
        std::optional<FileStamp> written;
        {
            auto file = StoredFile::open_read_write(path);
            ASSERT_TRUE(file);
            ASSERT_TRUE(file->write_at(offset, std::span(&piece, 1)));
            offset += bytes.size();
            written = file->stamp();
            ASSERT_TRUE(written);
        }
        auto reader = StoredFile::open_read(path);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->stamp(), written) << "chunk " << chunk;
        // The file still shows when it was written.
        EXPECT_GE(written->modified, static_cast<std::int64_t>((std::uint64_t{started.dwHighDateTime} << 32) |
                                                               started.dwLowDateTime));
        EXPECT_EQ(written->size, offset);
    }
}

TEST_F(StoredFileOnWindows, WhileTheReceiverWritesNoOtherProgramCan) {
    const fs::path path = dir_ / "guarded.bin";
    ASSERT_EQ(StoredFile::create_new(path), CreateOutcome::created);
    const std::array<std::uint8_t, 16> bytes{7};
    const std::span<const std::uint8_t> piece(bytes);
    constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const auto open_other = [&](DWORD access) {
        return ::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    {
        auto file = StoredFile::open_read_write(path);
        ASSERT_TRUE(file);
        SoleWrites sole(*file);
        HANDLE writer = open_other(GENERIC_WRITE);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "another program opened the file for writing";
        if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
        HANDLE reader = open_other(GENERIC_READ);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "a reader is kept out";
        if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
        ASSERT_TRUE(file->write_at(0, std::span(&piece, 1)));
        EXPECT_EQ(sole.end(), SoleWriter::held);
    }
    // A program that has the file open for writing already: the receiver writes as ever,
    // but cannot vouch that the writes it sees are its own.
    HANDLE other = open_other(GENERIC_WRITE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    {
        auto file = StoredFile::open_read_write(path);
        ASSERT_TRUE(file);
        SoleWrites sole(*file);
        ASSERT_TRUE(file->write_at(bytes.size(), std::span(&piece, 1)));
        EXPECT_EQ(sole.end(), SoleWriter::lost);
    }
    ::CloseHandle(other);
}

}  // namespace
}  // namespace korvelund
