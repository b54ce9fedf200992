#include "server/file_names.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "server/utf8.hpp"

namespace korvelund {

namespace {

constexpr std::size_t max_name_chars = 180;
constexpr int max_numbered = 9999;

// Joins by appending one component, so a name can never replace the folder, even
// where path joining would read a prefix such as "C:" as a root of its own.
std::filesystem::path join_name(const std::filesystem::path& dir, std::string_view name) {
    std::filesystem::path joined = dir;
    if (!joined.empty() && joined.has_filename()) joined += std::filesystem::path::preferred_separator;
    joined += std::filesystem::path(std::u8string(name.begin(), name.end()));
    return joined;
}

// A name is taken when the file system answers for it, whatever kind of entry it is. A
// link is asked about itself, not its target: a link whose target is missing is still an
// entry of that name, and the name must not pass for free.
bool is_taken(const std::filesystem::path& candidate) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(candidate, error);
    return !error && std::filesystem::exists(status);
}

std::uint64_t seconds_since_epoch() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::string strip_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedScalar step = decode_scalar(text, pos);
        if (!step.valid) {
            append_utf8(out, replacement_character);
        } else if (!is_control(step.value)) {
            out.append(text.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

std::optional<std::string> sanitize_file_name(std::string_view name) {
    const std::size_t separator = name.find_last_of("/\\");
    if (separator != std::string_view::npos) name.remove_prefix(separator + 1);

    // Removing control characters can uncover whitespace, hence the second trim.
    const std::string stripped = strip_control_chars(trim_white_space(name));
    const std::string_view text = trim_white_space(stripped);
    if (text.empty() || text == "." || text == "..") return std::nullopt;

    // The limit counts characters; the text is valid UTF-8 here, so a scalar step is a character.
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < max_name_chars; ++count) {
        end += decode_scalar(text, end).length;
    }
    return std::string(text.substr(0, end));
}

std::filesystem::path unique_target_path(const std::filesystem::path& dir, std::string_view clean_name) {
    std::filesystem::path candidate = join_name(dir, clean_name);
    if (!is_taken(candidate)) return candidate;

    // A leading dot alone marks a hidden name, not an extension.
    const std::size_t dot = clean_name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string stem(has_extension ? clean_name.substr(0, dot) : clean_name);
    const std::string_view extension = has_extension ? clean_name.substr(dot + 1) : std::string_view{};
    if (stem.empty()) stem = "file";

    for (int n = 1; n <= max_numbered; ++n) {
        std::string numbered = stem + " (" + std::to_string(n) + ")";
        if (has_extension) {
            numbered += '.';
            numbered += extension;
        }
        candidate = join_name(dir, numbered);
        if (!is_taken(candidate)) return candidate;
    }

    // Every numbered name is taken: fall back to the stem with the time. That name can
    // be taken too (an earlier fallback in the same second), and the upload would then
    // write into someone else's file, so it gets its own counter. The counter is bounded
    // only so that a file system that claims every name cannot hold the caller forever.
    const std::string timed = stem + "-" + std::to_string(seconds_since_epoch());
    candidate = join_name(dir, timed);
    for (int n = 1; n <= max_numbered && is_taken(candidate); ++n) {
        candidate = join_name(dir, timed + " (" + std::to_string(n) + ")");
    }
    return candidate;
}

}  // namespace korvelund
