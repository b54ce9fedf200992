#include "server/http/request_body.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace korvelund {

namespace {

// Released blocks, kept up to the pool's limit. A phone sends the chunks of a file one
// after another, so the blocks of one chunk serve the next.
class BlockPool {
public:
    // Room for every block it may keep, so that giving one back never allocates.
    BlockPool() { free_.reserve(kept_blocks); }

    std::uint8_t* take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::uint8_t* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        void* block = map_body_block(RequestBody::block_size);
        if (!block) throw std::bad_alloc();
        return static_cast<std::uint8_t*>(block);
    }

    void give(std::uint8_t* block) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kept_blocks) {
                free_.push_back(block);
                return;
            }
        }
        unmap_body_block(block, RequestBody::block_size);
    }

private:
    static constexpr std::size_t kept_blocks = body_pool_limit / RequestBody::block_size;

    std::mutex mutex_;
    std::vector<std::uint8_t*> free_;
};

BlockPool& block_pool() {
    static BlockPool pool;
    return pool;
}

}  // namespace

RequestBody::RequestBody(RequestBody&& other) noexcept
    : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
    other.blocks_.clear();
}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
    if (this != &other) {
        clear();
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::span<std::uint8_t> RequestBody::room() {
    // Every block but the last is full; a full last block calls for a new one.
    if (size_ == blocks_.size() * block_size) blocks_.push_back(block_pool().take());
    const std::size_t used = size_ - (blocks_.size() - 1) * block_size;
    return {blocks_.back() + used, block_size - used};
}

void RequestBody::commit(std::size_t bytes) { size_ += bytes; }

void RequestBody::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::span<std::uint8_t> free = room();
        const std::size_t count = std::min(free.size(), bytes.size());
        std::memcpy(free.data(), bytes.data(), count);
        commit(count);
        bytes = bytes.subspan(count);
    }
}

std::vector<std::span<const std::uint8_t>> RequestBody::pieces(std::size_t from, std::size_t to) const {
    std::vector<std::span<const std::uint8_t>> out;
    const std::size_t end = std::min(to, size_);
    if (from >= end) return out;
    out.reserve((end - 1) / block_size - from / block_size + 1);
    for (std::size_t at = from; at < end;) {
        const std::size_t within = at % block_size;
        const std::size_t count = std::min(end - at, block_size - within);
        out.emplace_back(blocks_[at / block_size] + within, count);
        at += count;
    }
    return out;
}

void RequestBody::clear() noexcept {
    for (std::uint8_t* block : blocks_) block_pool().give(block);
    blocks_.clear();
    size_ = 0;
}

}  // namespace korvelund
