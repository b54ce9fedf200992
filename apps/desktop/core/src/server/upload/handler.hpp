// The receiver's request handler: routing, the token check, and storing file chunks in
// the download folder, with the SHA-256 of a file once its last chunk has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/http/head_parser.hpp"
#include "server/http/request_body.hpp"
#include "server/upload/checks.hpp"

namespace korvelund {

class EarlyWrite;
struct ReceiverState;

struct Reply {
    std::uint16_t status = 500;
    std::optional<std::string> body;  // none: the connection handler sends its "request failed" body
};

// Routes one request and answers it; every failure becomes a status. `verdict` is the
// token's, taken by `authorise_head` when the head arrived.
asio::awaitable<Reply> handle_request(const HttpRequest& request, Authorisation verdict, RequestBody body,
                                      std::shared_ptr<ReceiverState> state);
// The same for a request whose body was read into an early write, once it is complete.
// An early write that the answer did not take over is the caller's to abandon.
asio::awaitable<Reply> handle_request(const HttpRequest& request, Authorisation verdict,
                                      std::shared_ptr<EarlyWrite> early, std::shared_ptr<ReceiverState> state);

// The value of the first pair whose key equals `key` byte for byte.
std::optional<std::string> query_param(const std::vector<std::pair<std::string, std::string>>& query,
                                       std::string_view key);

// An optional single "+" then one or more ASCII digits, at most 2^64 - 1; else none.
std::optional<std::uint64_t> parse_u64_param(std::optional<std::string> text);

// Equal lengths are compared in time that does not depend on the content.
bool tokens_equal(std::string_view a, std::string_view b);

// The reply bodies, compact JSON with keys in byte order.
inline constexpr std::string_view ping_reply_body = R"({"ok":true})";
std::string upload_progress_body(std::uint64_t written);
std::string upload_complete_body(std::string_view name, std::string_view sha256_hex, std::uint64_t written);
std::string offset_conflict_body(std::uint64_t expected);

}  // namespace korvelund
