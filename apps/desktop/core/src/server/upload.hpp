// The receiver's request handler: routing, the token check, and storing file chunks in
// the download folder, with the SHA-256 of a file once its last chunk has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/head_parser.hpp"

namespace korvelund {

struct ReceiverState;

// Memory for a request body. Large blocks are backed by huge pages where the system
// offers them: a 64 MiB chunk then costs a few dozen page faults instead of thousands.
void* allocate_body_memory(std::size_t bytes);
void release_body_memory(void* block, std::size_t bytes) noexcept;

// A byte vector whose growth leaves the new bytes uninitialised: the connection handler
// reads a chunk of up to 64 MiB straight into it, and zero-filling first would cost a
// second pass over every byte.
template <class T>
struct BodyAllocator {
    using value_type = T;
    BodyAllocator() = default;
    template <class U>
    BodyAllocator(const BodyAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(allocate_body_memory(count * sizeof(T))); }
    void deallocate(T* block, std::size_t count) noexcept { release_body_memory(block, count * sizeof(T)); }

    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const BodyAllocator<U>&) const noexcept {
        return true;
    }
};

using RequestBody = std::vector<std::uint8_t, BodyAllocator<std::uint8_t>>;

struct Reply {
    std::uint16_t status = 500;
    std::optional<std::string> body;  // none: the connection handler sends its "request failed" body
};

// Routes one request and answers it; every failure becomes a status.
asio::awaitable<Reply> handle_request(const HttpRequest& request, RequestBody body,
                                      std::shared_ptr<ReceiverState> state);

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
