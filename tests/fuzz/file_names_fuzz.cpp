// Fuzz target: any sender's name sanitises to one plain name, or to nothing, and the
// path chosen for it is a free entry directly inside the download folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "server/base/utf8.hpp"
#include "server/upload/file_names.hpp"

#include "reference_utf8.hpp"

namespace {

namespace fs = std::filesystem;

// Aborts instead of throwing or returning, so the fuzzer records any broken invariant as a crash
// and prints its message on stderr.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Set once in LLVMFuzzerInitialize. Every input reads it, and so does the exit handler.
fs::path download_dir;

// Errors are ignored because this runs at process exit, when nothing could act on them.
void remove_download_dir() {
    std::error_code ignored;
    fs::remove_all(download_dir, ignored);
}

}  // namespace

// A private folder with a few entries, so that the numbered and hidden-name paths are
// exercised too; the fuzzer never creates anything in it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The process id gives each concurrent fuzzer process its own folder, so one cannot remove
    // another's.
    download_dir = fs::temp_directory_path() / ("file_names_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(download_dir);
    // Each entry is written with one byte, so all of them exist as ordinary files before the first
    // input runs.
    for (const char* name : {"a", "a (1)", "a.txt", "a (1).txt", ".profile", "x.", "..."}) {
        std::ofstream(download_dir / name).put('x');
    }
    // A directory also counts as taken, because the free-path check uses fs::exists, which is true
    // for any kind of entry.
    fs::create_directory(download_dir / "folder");
    // Registered only after the folder exists, so a normal exit removes it together with its
    // entries.
    std::atexit(remove_download_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvelund;
    const std::string_view name(reinterpret_cast<const char*>(data), size);

    // Stripping control characters on its own must still yield valid UTF-8, even when the input
    // bytes are invalid.
    const std::string stripped = strip_control_chars(name);
    require(reference_valid_utf8(stripped), "stripped text is UTF-8");

    const auto clean = sanitize_file_name(name);
    // A nullopt result means the name sanitised to nothing, which is allowed. Every check below
    // applies only to a produced name.
    if (!clean) return 0;
    require(reference_valid_utf8(*clean), "sanitised name is UTF-8");
    require(!clean->empty() && *clean != "." && *clean != "..", "sanitised name is a real name");
    require(clean->find_first_of("/\\") == std::string::npos, "sanitised name has no separator");
    // count_scalars counts code points, not bytes: 180 Cyrillic letters take 360 bytes and still
    // pass.
    require(count_scalars(*clean) <= 180, "sanitised name has at most 180 characters");
    require(name_units(*clean, platform_name_limit) <= platform_name_limit.units, "sanitised name fits the platform");
    // Walks the name one scalar at a time, and the decoded length moves pos to the next lead byte.
    for (std::size_t pos = 0; pos < clean->size();) {
        const DecodedScalar step = decode_scalar(*clean, pos);
        require(!is_control(step.value), "sanitised name has no control character");
        pos += step.length;
    }
    // A second pass must change nothing only when trimming leaves the name as it is. If trimming
    // would shorten it, a different result is accepted.
    require(sanitize_file_name(*clean) == clean || clean->size() != trim_white_space(*clean).size(),
            "sanitising a trimmed clean name changes nothing");

    // No input creates anything in the folder, so every input meets the same set of taken names.
    const auto found = unique_target_path(download_dir, *clean);
    require(found.has_value(), "a readable folder always yields a path");
    const fs::path chosen = *found;
    // Comparing parent paths rejects any name that would land outside the folder or nested below
    // it.
    require(chosen.parent_path() == download_dir, "chosen path lies directly in the folder");
    std::error_code error;
    // The error_code overload makes a failed status check return instead of throwing.
    require(!fs::exists(chosen, error), "chosen path is free");
    return 0;
}
