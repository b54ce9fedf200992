// The names of received files: the sender's name made into one plain file name, and a
// path in the download folder that no existing entry occupies. Pure but for the
// existence queries of unique_target_path.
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

// The length of a valid UTF-8 name in the limit's units.
std::size_t name_units(std::string_view name, NameLimit limit);

// The name cut at a character boundary to at most `room` units, keeping its extension
// where the stem can keep a character of its own; unchanged when it fits.
std::string fit_name(std::string_view name, std::size_t room, NameLimit limit);

// The text after the last "/" or "\", trimmed, without control characters, cut at 180
// characters and to what the platform allows for one name (keeping the extension);
// nullopt when nothing (or only "." or "..") is left.
std::optional<std::string> sanitize_file_name(std::string_view name, NameLimit limit = platform_name_limit);

// Removes U+0000..U+001F and U+007F..U+009F.
std::string strip_control_chars(std::string_view text);

// dir/name when free, else "stem (n).ext" for n = 1..9999, else "stem-<unix seconds>",
// or "stem-<unix seconds> (k)" when that is taken too; a numbered name cuts its stem so
// that it fits the limit. Checks existence only; reserves nothing. The name always stays
// one component inside dir. Only an answer of "no such entry" makes a name free: when a
// query fails for any other reason, nothing is known to be free and the result is nullopt.
std::optional<std::filesystem::path> unique_target_path(const std::filesystem::path& dir, std::string_view clean_name,
                                                        NameLimit limit = platform_name_limit);

}  // namespace korvelund
