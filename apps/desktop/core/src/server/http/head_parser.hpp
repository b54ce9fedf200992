// Parsing of one HTTP/1.1 request head into method, path, query pairs and headers.
// Pure: no sockets, no clock.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvelund {

struct HttpRequest {
    std::string method;  // first word of the request line, case kept; may be empty
    std::string path;    // the target up to its first "?", not decoded; "/" when absent
    std::vector<std::pair<std::string, std::string>> query;  // keys as sent, values form-decoded
    std::unordered_map<std::string, std::string> headers;    // names lower-cased, values trimmed
};

// Never fails: malformed input gives empty or default fields.
HttpRequest parse_request_head(std::string_view head);

}  // namespace korvelund
