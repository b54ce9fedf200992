// The shell's internal origin: the custom scheme the page files are served under, and
// the media types they are served with.
#pragma once

#include <string>
#include <string_view>

namespace korvelund::shell {

// WebKitGTK does not let a program answer "http" itself, so the page lives under a
// scheme of the product's own.
inline constexpr std::string_view internal_scheme = "korvelund";
inline constexpr std::string_view internal_host = "localhost";

// "index.html" or "/index.html" -> "korvelund://localhost/index.html".
std::string internal_url(std::string_view page_path);

// True for an address of the internal origin itself (not a look-alike host or port).
bool is_internal_url(std::string_view url);

// The media type for a file path, chosen by its extension.
std::string_view media_type_for(std::string_view path);

}  // namespace korvelund::shell
