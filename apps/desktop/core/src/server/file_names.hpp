// The names of received files: the sender's name made into one plain file name, and a
// path in the download folder that no existing entry occupies. Pure but for the
// existence queries of unique_target_path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvelund {

// The text after the last "/" or "\", trimmed, without control characters, cut at 180
// characters; nullopt when nothing (or only "." or "..") is left.
std::optional<std::string> sanitize_file_name(std::string_view name);

// Removes U+0000..U+001F and U+007F..U+009F.
std::string strip_control_chars(std::string_view text);

// dir/name when free, else "stem (n).ext" for n = 1..9999, else "stem-<unix seconds>",
// or "stem-<unix seconds> (k)" when that is taken too. Checks existence only; reserves
// nothing. The name always stays one component inside dir.
std::filesystem::path unique_target_path(const std::filesystem::path& dir, std::string_view clean_name);

}  // namespace korvelund
