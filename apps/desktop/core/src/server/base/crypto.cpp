/*
 * Hex and Base64 encoders, a random fill that throws on failure, and SHA-256 over an OpenSSL
 * digest context. sha256 builds a Sha256, feeds it one span and finishes. A Sha256 is fed by any
 * number of update calls and then one finish; finish does not reinitialise the context.
 */
#include "server/base/crypto.hpp"

#include <stdexcept>

#include <openssl/rand.h>

namespace korvelund {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first: 0xA7 gives "a", then "7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string to_base64(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of three bytes, or a final part of one, takes four characters: 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The three bytes are packed into 24 bits, which are read out as four 6-bit alphabet
        // indices.
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two leftover bytes are padded with zero bits: "Ma" gives "TWE=", and a single byte
    // gives two characters and "==".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

void fill_random(std::span<std::uint8_t> out) {
    // OpenSSL keeps a generator per thread, seeded from the operating system.
    if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("the secure random generator failed");
    }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // A null context or a failed init throws, so a constructed hasher holds an initialised
    // context.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace korvelund
