/*
 * Makes and recognises addresses of the shell's internal origin, and chooses the media type a
 * served file is sent with. internal_url and is_internal_url both read internal_scheme and
 * internal_host, so every address the first builds passes the second. media_type_for looks only at
 * the extension of the last path segment. Each comparison goes through equal_ignoring_case, so
 * letter case never matters.
 */
#include "internal_origin.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace korvelund::shell {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Casting to unsigned char keeps std::tolower defined for bytes above 127, which a
               // plain char may hold as negative values.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string internal_url(std::string_view page_path) {
    while (!page_path.empty() && page_path.front() == '/') page_path.remove_prefix(1);
    std::string url;
    url.append(internal_scheme).append("://").append(internal_host).append("/").append(page_path);
    return url;
}

bool is_internal_url(std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) return false;
    if (!equal_ignoring_case(url.substr(0, separator), internal_scheme)) return false;
    std::string_view rest = url.substr(separator + 3);
    const std::size_t host_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, host_end);
    return equal_ignoring_case(authority, internal_host);
}

std::string_view media_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"txt", "text/plain"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
    }};
    // The extension is taken from the last segment only, so a dot in a folder name does not count:
    // "v1.2/README" has no extension and gets application/octet-stream, while "/a/app.min.JS"
    // gives "JS", which matches text/javascript.
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot + 1);
        for (const auto& [known, type] : types) {
            if (equal_ignoring_case(extension, known)) return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace korvelund::shell
