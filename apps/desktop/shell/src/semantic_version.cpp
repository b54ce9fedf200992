/*
 * Parses a version of the form MAJOR.MINOR.PATCH, with an optional "-pre-release" and "+build",
 * into SemanticVersion, or returns nullopt if any part breaks the rules. Build metadata is cut off
 * at the first '+', then the pre-release at the first '-' of what is left, and then the core is
 * split at its first two dots. The helpers check identifier characters and the form of numbers.
 */
#include <charconv>

#include "shell/context.hpp"

namespace korvelund::shell {

namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    // Empty text is not all digits, so an empty field is never a number.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number without a leading zero (unless it is "0") that fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Leading zeros are refused: "07" fails, while "0" and "70" pass.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports out of range past 18446744073709551615, so "18446744073709551616" fails
    // here.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated, non-empty identifiers; numeric ones of a pre-release without leading zeros.
bool valid_identifiers(std::string_view text, bool pre_release) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // dot - start is the part's length; for the last part npos takes the rest.
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Empty parts come from a leading, trailing or doubled dot: ".a", "a." and "a..b" all
        // fail.
        if (part.empty()) return false;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
        }
        // Only numeric pre-release parts are barred from leading zeros: pre-release "01" fails,
        // while "0a" and build "001" pass.
        if (pre_release && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // '+' is split first because build metadata may hold '-': "1.0.0-rc.1+exp-2" gives build
    // "exp-2" and then pre-release "rc.1".
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first '-' splits, so the pre-release may hold more: "1.0.0-alpha-beta" gives
    // "alpha-beta".
    if (const std::size_t minus = text.find('-'); minus != std::string_view::npos) {
        version.pre_release = std::string(text.substr(minus + 1));
        if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
        text = text.substr(0, minus);
    }
    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, first));
    auto minor = parse_number(text.substr(first + 1, second - first - 1));
    auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

}  // namespace korvelund::shell
