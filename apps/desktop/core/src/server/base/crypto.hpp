// Small wrappers over OpenSSL: SHA-256, secure random bytes, hexadecimal and Base64 text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace korvelund {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Standard Base64 alphabet with "=" padding.
std::string to_base64(std::span<const std::uint8_t> bytes);

// Bytes from the calling thread's cryptographically secure generator.
void fill_random(std::span<std::uint8_t> out);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> bytes);
    Sha256Digest finish();

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace korvelund
