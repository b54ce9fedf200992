// Lookup and decoding for the page files packed into the executable.
#include "embedded_assets.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <brotli/decode.h>

namespace korvelund {

namespace {

using DecoderPtr = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const AssetEntry> entries) : entries_(entries) {
    // Using >= catches both order breaks and duplicates: for the pairs "/a","/a" and "/b","/a",
    // the error names the first key of the pair.
    const auto out_of_order = std::adjacent_find(entries_.begin(), entries_.end(),
                                                 [](const AssetEntry& a, const AssetEntry& b) { return a.key >= b.key; });
    if (out_of_order != entries_.end()) {
        throw std::invalid_argument("asset table keys are not strictly sorted at " + std::string(out_of_order->key));
    }
}

const AssetEntry* EmbeddedAssetTable::find_entry(std::string_view key) const {
    // lower_bound gives the first key not below the one asked for, so the exact comparison that
    // follows is still needed.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
    if (it == entries_.end() || it->key != key) {
        return nullptr;
    }
    return &*it;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::lookup_asset(std::string_view key) const {
    const AssetEntry* entry = find_entry(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    // Decodes from the stored stream on every call; nothing is cached.
    return decode_brotli(entry->stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssetTable::list_assets() const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(entries_.size());
    for (const AssetEntry& entry : entries_) {
        // The stored Brotli streams, not the decoded contents.
        out.emplace_back(entry.key, entry.stored);
    }
    return out;
}

std::vector<std::string> EmbeddedAssetTable::page_csp_hashes(std::string_view) const {
    return {};
}

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream) {
    DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    // Start at the stored length and double whenever the decoder asks for room.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
    std::size_t written = 0;
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    for (;;) {
        // Recomputed on each pass because resizing out may move its storage; written keeps the
        // count of bytes already decoded.
        std::uint8_t* next_out = out.data() + written;
        std::size_t available_out = out.size() - written;
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out is the space the decoder left unused, so written counts every byte
        // produced across all passes.
        written = out.size() - available_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the stored data is not one stream.
            if (available_in != 0) {
                return std::nullopt;
            }
            out.resize(written);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // resize keeps the bytes already written, and the next pass resumes where the decoder
            // stopped.
            out.resize(out.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream stops before its end
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

}  // namespace korvelund
