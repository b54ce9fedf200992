// The promotional banner above the QR code: its description and image fetched over HTTPS,
// turned into a data URI with an optional click-through link; and opening web links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ca_bundle.hpp"

namespace korvelund {

inline constexpr std::string_view built_in_banner_config_url = "https://banner.korvelund.app/qv/banner.json";
inline constexpr std::string_view built_in_banner_image_url = "https://banner.korvelund.app/qv/qv.jpg";

// Largest banner image accepted: 10 MiB.
inline constexpr std::size_t max_banner_image_bytes = 10 * 1024 * 1024;

// Largest description read; a longer one counts as none. Its three short fields need far less.
inline constexpr std::size_t max_banner_config_bytes = 64 * 1024;

// One successful download attempt. `bytes` is empty only when the description switched
// the banner off, and `mime` is empty with it.
struct BannerImage {
    std::vector<std::uint8_t> bytes;
    std::string mime;
    std::optional<std::string> link;
};

struct BannerReply {
    std::string data_uri;
    std::optional<std::string> link;
};

struct HttpResponse {
    long status = 0;
    std::string content_type;  // the header's value as received, trimmed; empty when absent
    std::vector<std::uint8_t> body;
};

// An HTTPS-only client over one libcurl handle: 5 s for each whole request, HTTP/1.1,
// TLS 1.2 and 1.3 under the process-wide policy, and the server certificate always checked
// against the roots it was built with. An address of any other scheme fails.
class HttpClient {
public:
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // One GET. nullopt when the request fails: no connection, a refused certificate, the
    // time limit, or a body longer than max_body (the transfer stops there).
    std::optional<HttpResponse> get(const std::string& url, std::size_t max_body = SIZE_MAX);

private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    friend std::optional<HttpClient> build_http_client(std::span<const std::uint8_t> trusted_roots_pem);

    std::unique_ptr<Handle> handle_;
};

// nullopt when the client cannot be built (no TLS policy installed, or libcurl refuses a
// setting). The roots are PEM text; the compiled-in public web roots unless given.
std::optional<HttpClient> build_http_client(
    std::span<const std::uint8_t> trusted_roots_pem = built_in_root_certificates());

// KORVELUND_BANNER_CONFIG / KORVELUND_BANNER_IMAGE when set (even empty), else the built-in address.
std::string banner_config_url();
std::string banner_image_url();

// One attempt: the description (optional), then the image. nullopt for any failure.
std::optional<BannerImage> fetch_banner(HttpClient& client, std::string config_url, std::string default_image_url);

// A content type beginning "image/" (any letter case) as received; else sniffed from the
// bytes (GIF, PNG, JPEG, WEBP); else "application/octet-stream".
std::string detect_image_mime(std::span<const std::uint8_t> bytes, std::string_view content_type);

// "data:" + mime + ";base64," + standard padded Base64 of the bytes.
std::string make_data_uri(std::string_view mime, std::span<const std::uint8_t> bytes);

// {"data_uri":...,"link":... or null}, compact, in this key order.
std::string serialize_banner_reply(const BannerReply& reply);

// The banner command's body: two attempts at most, then nullopt when there is nothing to show.
std::optional<BannerReply> load_banner(std::span<const std::uint8_t> trusted_roots_pem = built_in_root_certificates());

// Hands an http:// or https:// link (case-sensitive) to the system's opener; any other
// text is dropped.
void open_url(std::string_view url);

}  // namespace korvelund
