// A request body held as a list of fixed-size blocks that are taken only as bytes arrive.
// A connection that announces 64 MiB and sends one byte holds one block, not 64 MiB; the
// blocks of a finished body go to a small process-wide pool, so the next chunk is read
// into memory that is already mapped instead of paying a page fault and the kernel's
// zeroing for every page of it. The bytes are never copied into one contiguous buffer:
// the file write and the digest walk the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvelund {

class RequestBody {
public:
    // Small enough that a stalled connection costs little beyond what it sent, large
    // enough that a 64 MiB chunk is a short list for one vectored write.
    static constexpr std::size_t block_size = 1 << 20;

    RequestBody() = default;
    RequestBody(RequestBody&& other) noexcept;
    RequestBody& operator=(RequestBody&& other) noexcept;
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;
    ~RequestBody() { clear(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Copies bytes to the end.
    void append(std::span<const std::uint8_t> bytes);

    // Writable room at the end, in the last block or in a new one; `commit` then adds
    // the bytes written there. The room is never empty.
    std::span<std::uint8_t> room();
    void commit(std::size_t bytes);

    // The bytes in order from `from` up to `to` (at most the end), one span per block.
    std::vector<std::span<const std::uint8_t>> pieces(std::size_t from = 0, std::size_t to = SIZE_MAX) const;

    // Gives the blocks back; the body is empty afterwards.
    void clear() noexcept;

private:
    std::vector<std::uint8_t*> blocks_;
    std::size_t size_ = 0;
};

// How many bytes of released blocks the pool keeps for reuse at most: one chunk of the
// largest size a request may carry.
inline constexpr std::size_t body_pool_limit = 64 << 20;

// Platform bodies (request_body_linux.cpp, request_body_windows.cpp): memory straight
// from the system, so that pages never written are never resident.
void* map_body_block(std::size_t bytes);
void unmap_body_block(void* block, std::size_t bytes) noexcept;

}  // namespace korvelund
