#include "server/upload/file_names.hpp"

#include <chrono>
#include <cstdint>

#include "server/base/utf8.hpp"
#include "server/storage/stored_file.hpp"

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

// One character's length in the limit's units.
std::size_t units_of(const DecodedScalar& step, NameLimit limit) {
    return limit.utf16 ? (step.value > 0xFFFF ? 2 : 1) : step.length;
}

// Where a name's extension starts (at its dot), decided by the last dot; npos when it
// has none. A leading dot alone marks a hidden name, not an extension.
std::size_t extension_dot(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == 0 ? std::string_view::npos : dot;
}

// The longest prefix of `text` that fits `room` units, at a character boundary.
std::string_view cut_to(std::string_view text, std::size_t room, NameLimit limit) {
    std::size_t end = 0;
    std::size_t used = 0;
    while (end < text.size()) {
        const DecodedScalar step = decode_scalar(text, end);
        const std::size_t units = units_of(step, limit);
        if (used + units > room) break;
        used += units;
        end += step.length;
    }
    return text.substr(0, end);
}

// `text` cut so that `text + suffix` fits the limit, then the suffix.
std::string with_suffix(std::string_view text, std::string_view suffix, NameLimit limit) {
    const std::size_t suffix_units = name_units(suffix, limit);
    const std::size_t room = suffix_units < limit.units ? limit.units - suffix_units : 0;
    std::string out(cut_to(text, room, limit));
    out += suffix;
    return out;
}

// Whether Windows opens a device for this name: the part before the first dot, without
// the spaces at its end, is a device's name in any letter case. The superscript digits
// count as digits there.
bool names_a_device(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (base.ends_with(' ')) base.remove_suffix(1);
    std::string upper;
    for (const char c : base) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    constexpr std::string_view plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view device : plain) {
        if (upper == device) return true;
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string_view number = std::string_view(upper).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Windows drops dots and spaces at the end of a name; each becomes "_" instead.
void keep_the_end(std::string& name) {
    for (std::size_t at = name.size(); at > 0 && (name[at - 1] == '.' || name[at - 1] == ' '); --at) name[at - 1] = '_';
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

std::size_t name_units(std::string_view name, NameLimit limit) {
    if (!limit.utf16) return name.size();
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < name.size();) {
        const DecodedScalar step = decode_scalar(name, pos);
        units += units_of(step, limit);
        pos += step.length;
    }
    return units;
}

std::string fit_name(std::string_view name, std::size_t room, NameLimit limit) {
    if (name_units(name, limit) <= room) return std::string(name);
    if (const std::size_t dot = extension_dot(name); dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot);
        const std::size_t extension_units = name_units(extension, limit);
        if (extension_units < room) {
            const std::string_view stem = cut_to(name.substr(0, dot), room - extension_units, limit);
            if (!stem.empty()) return std::string(stem) + std::string(extension);
        }
    }
    return std::string(cut_to(name, room, limit));
}

std::optional<std::string> sanitize_file_name(std::string_view name, NameLimit limit) {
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
    // A name longer than the file system allows could never be stored.
    return fit_name(text.substr(0, end), limit.units, limit);
}

std::string windows_file_name(std::string_view clean_name, NameLimit limit) {
    std::string name(clean_name);
    // Every character replaced is ASCII, one unit in either measure: the length stays.
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
    }
    keep_the_end(name);
    // The mark in front of a name that fills the limit costs its stem a character; the
    // extension, and so the end made safe above, stays.
    if (names_a_device(name)) name = fit_name("_" + name, limit.units, limit);
    return name;
}

std::optional<std::filesystem::path> unique_target_path(const std::filesystem::path& dir, std::string_view name,
                                                        NameRules rules) {
    const NameLimit limit = rules.limit;
    const std::string stored = rules.windows ? windows_file_name(name, limit) : std::string(name);
    const std::string_view clean_name = stored;
    std::filesystem::path candidate = join_name(dir, clean_name);
    auto plain = StoredFile::is_free_name(candidate);
    if (!plain) return std::nullopt;
    if (*plain) return candidate;

    const std::size_t dot = extension_dot(clean_name);
    std::string stem(clean_name.substr(0, dot));
    std::string extension(dot == std::string_view::npos ? std::string_view{} : clean_name.substr(dot));  // with its dot
    if (stem.empty()) stem = "file";
    // An extension that leaves the number no room is part of the stem.
    if (!extension.empty() && name_units(" (9999)" + extension, limit) >= limit.units) {
        stem = clean_name;
        extension.clear();
    }

    for (int n = 1; n <= max_numbered; ++n) {
        candidate = join_name(dir, with_suffix(stem, " (" + std::to_string(n) + ")" + extension, limit));
        const auto numbered = StoredFile::is_free_name(candidate);
        if (!numbered) return std::nullopt;
        if (*numbered) return candidate;
    }

    // Every numbered name is taken: fall back to the stem with the time. That name can
    // be taken too (an earlier fallback in the same second), and the upload would then
    // write into someone else's file, so it gets its own counter. The counter is bounded
    // only so that a file system that claims every name cannot hold the caller forever.
    const std::string timed = "-" + std::to_string(seconds_since_epoch());
    candidate = join_name(dir, with_suffix(stem, timed, limit));
    for (int n = 1; n <= max_numbered; ++n) {
        const auto timed_free = StoredFile::is_free_name(candidate);
        if (!timed_free) return std::nullopt;
        if (*timed_free) break;
        candidate = join_name(dir, with_suffix(stem, timed + " (" + std::to_string(n) + ")", limit));
    }
    return candidate;
}

}  // namespace korvelund
