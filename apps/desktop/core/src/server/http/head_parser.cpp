/*
 * Turns the raw bytes of a request head into an HttpRequest, first decoding them lossily as UTF-8
 * so that every later step works on valid text. parse_request_head splits that text at CR LF,
 * sends the first line to parse_request_line and every later one to parse_header_line. The request
 * line's first two words become the method and the target. The target is cut at its first "?" into
 * the path and a query string, which parse_query splits at "&" and "=" and form-decodes.
 */
#include "server/http/head_parser.hpp"

#include "server/base/utf8.hpp"

namespace korvelund {

namespace {

// The whitespace-separated words of a line, at most `limit` of them.
std::vector<std::string_view> split_words(std::string_view line, std::size_t limit) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // npos while between words; otherwise the offset where the current word began.
    std::size_t word_begin = std::string_view::npos;
    // Stops once `limit` words are collected, so nothing after them is split: "GET /a HTTP/1.1"
    // with limit 2 gives "GET" and "/a" only.
    while (pos < line.size() && words.size() < limit) {
        // Steps one decoded scalar at a time, so whitespace is judged per code point, not per
        // byte.
        const DecodedScalar step = decode_scalar(line, pos);
        const bool space = is_white_space(step.value);
        if (space && word_begin != std::string_view::npos) {
            words.push_back(line.substr(word_begin, pos - word_begin));
            word_begin = std::string_view::npos;
        } else if (!space && word_begin == std::string_view::npos) {
            word_begin = pos;
        }
        pos += step.length;
    }
    // A word that runs to the end of the line has no whitespace after it, so it is closed here.
    if (word_begin != std::string_view::npos && words.size() < limit) words.push_back(line.substr(word_begin));
    return words;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hex digits stays literal. The
// bytes may then be any sequence, so they go through the lossy decoder.
std::string form_decode(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes.push_back(' ');
            continue;
        }
        // Needs i + 2 < size so that both digits exist; a "%4" at the very end stays literal, and
        // "%4G" keeps its "%" and goes on with "4G".
        if (c == '%' && i + 2 < value.size()) {
            const int high = hex_digit_value(value[i + 1]);
            const int low = hex_digit_value(value[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a single byte.
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c);
    }
    return decode_utf8_lossy(bytes);
}

void parse_query(std::string_view query, HttpRequest& request) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Drops the piece and its "&"; with no "&" left the rest is emptied, so the loop ends
        // after this piece.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pieces, as in "a=1&&b=2" or after a trailing "&", add no pair.
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            // A key without "=" is kept with an empty value; keys are never form-decoded.
            request.query.emplace_back(std::string(piece), std::string());
        } else {
            // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c".
            request.query.emplace_back(std::string(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
}

void parse_request_line(std::string_view line, HttpRequest& request) {
    const std::vector<std::string_view> words = split_words(line, 2);
    if (!words.empty()) request.method = std::string(words[0]);
    // With fewer than two words the path is "/"; an empty line also leaves the method empty.
    const std::string_view target = words.size() > 1 ? words[1] : std::string_view("/");
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) parse_query(target.substr(question + 1), request);
}

void parse_header_line(std::string_view line, HttpRequest& request) {
    const std::size_t colon = line.find(':');
    // Lines without a colon are ignored.
    if (colon == std::string_view::npos) return;
    std::string name(trim_white_space(line.substr(0, colon)));
    // Only ASCII letters are lower-cased, so lookups must use lower-case names.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A repeated header replaces the earlier value instead of being joined to it.
    request.headers.insert_or_assign(std::move(name), std::string(trim_white_space(line.substr(colon + 1))));
}

}  // namespace

HttpRequest parse_request_head(std::string_view head) {
    // The decoded text is owned here; every string_view below points into it and lives only for
    // this call.
    const std::string text = decode_utf8_lossy(head);
    HttpRequest request;

    // Lines end only at CR LF; a lone CR or LF is part of its line.
    std::string_view rest = text;
    bool first = true;
    while (true) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        if (first) {
            parse_request_line(line, request);
            first = false;
        } else {
            parse_header_line(line, request);
        }
        // A head without any CR LF is read as a request line only; a trailing CR LF yields a last,
        // empty line, which parse_header_line drops because it has no colon.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    return request;
}

}  // namespace korvelund
