// The names of received files: the sender's name made into one plain file name, the name
// it is stored under on the platform, and a path in the download folder that no existing
// entry occupies. Pure but for the existence queries of unique_target_path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvelund {

// How long one name in a folder may be, in the platform's own measure: 255 bytes of
// UTF-8 on Linux, 255 UTF-16 units on Windows.
struct NameLimit {
    std::size_t units = 255;
    bool utf16 = false;  // units are UTF-16 code units, else UTF-8 bytes
};
#ifdef _WIN32
inline constexpr NameLimit platform_name_limit{255, true};
#else
inline constexpr NameLimit platform_name_limit{255, false};
#endif

// What the platform's file system makes of a name: how long it may be, and whether it reads
// some names as something other than a file in the folder, as Windows does.
struct NameRules {
    NameLimit limit;
    bool windows = false;
};
#ifdef _WIN32
inline constexpr NameRules platform_name_rules{platform_name_limit, true};
#else
inline constexpr NameRules platform_name_rules{platform_name_limit, false};
#endif

// The length of a valid UTF-8 name in the limit's units.
std::size_t name_units(std::string_view name, NameLimit limit);

// The name cut at a character boundary to at most `room` units, keeping its extension
// where the stem can keep a character of its own; unchanged when it fits.
std::string fit_name(std::string_view name, std::size_t room, NameLimit limit);

// The text after the last "/" or "\", trimmed, without control characters, cut at 180
// characters and to what the platform allows for one name (keeping the extension);
// nullopt when nothing (or only "." or "..") is left.
std::optional<std::string> sanitize_file_name(std::string_view name, NameLimit limit = platform_name_limit);

// The sanitised name as a file of its own in a Windows folder, still fitting the limit.
// Windows would read some names as something else: a colon opens a stream of another
// file, a device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with any extension) opens the
// device, <>"|?* and control characters are refused, and trailing dots and spaces are
// dropped, so that "a.txt." would land in "a.txt". Each such character becomes "_", and
// a device name gets "_" in front. Any other name is returned as it is. Used where a name
// becomes a path, not by the sanitiser: the upload that a name stands for stays the same
// on every system, so "a:b" and "a_b" remain two uploads with two files.
std::string windows_file_name(std::string_view clean_name, NameLimit limit);

// Removes U+0000..U+001F and U+007F..U+009F.
std::string strip_control_chars(std::string_view text);

// dir/name when free (name: the clean name, made a Windows file name under Windows
// rules), else "stem (n).ext" for n = 1..9999, else "stem-<unix seconds>",
// or "stem-<unix seconds> (k)" when that is taken too; a numbered name cuts its stem so
// that it fits the limit. Checks existence only; reserves nothing. The name always stays
// one component inside dir. Only an answer of "no such entry" makes a name free: when a
// query fails for any other reason, nothing is known to be free and the result is nullopt.
std::optional<std::filesystem::path> unique_target_path(const std::filesystem::path& dir, std::string_view clean_name,
                                                        NameRules rules = platform_name_rules);

}  // namespace korvelund
