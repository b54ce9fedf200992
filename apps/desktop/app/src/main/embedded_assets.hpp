// The page files, packed into the executable at build time as Brotli streams, and the
// asset-provider face through which the shell serves them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context.hpp"

namespace korvelund {

// A file's path under the page folder with "/" separators and a leading "/", in the case
// the file has on disk ("/index.html", "/assets/icon.png"). Compared byte for byte.
using AssetKey = std::string_view;

struct AssetEntry {
    AssetKey key;
    std::span<const std::uint8_t> stored;  // one complete Brotli stream of the file
};

// A read-only view of constant entries sorted by key (byte order), which is the table's
// exact-match index. Files with identical contents share one stored stream. Copying the
// table copies the view, never the data.
class EmbeddedAssetTable : public shell::AssetProvider {
public:
    // The entries must be sorted by key with no key twice (the build writes them so);
    // anything else is a broken invariant and throws std::invalid_argument.
    explicit EmbeddedAssetTable(std::span<const AssetEntry> entries);
    EmbeddedAssetTable(const EmbeddedAssetTable&) = default;
    EmbeddedAssetTable& operator=(const EmbeddedAssetTable&) = default;

    // The decoded file in a new buffer, or nullopt for a key not in the table or a stream
    // that does not decode completely (never partial contents). Decodes on every call.
    std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const override;

    // Every entry as (key, stored stream), in the table's order.
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override;

    // The page runs without a content-security policy, so the build records no hashes:
    // always empty.
    std::vector<std::string> page_csp_hashes(std::string_view key) const override;

    // The entry with exactly this key, if any.
    const AssetEntry* find_entry(std::string_view key) const;

private:
    std::span<const AssetEntry> entries_;
};

// The whole decoded contents of one Brotli stream, or nullopt when it is not exactly one
// complete, valid stream.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream);

// The table generated from the page folder at build time.
EmbeddedAssetTable embedded_asset_table();

}  // namespace korvelund
