/*
 * Fetches the promotional banner over HTTPS and turns it into something the page can show.
 * build_http_client makes an HttpClient whose single libcurl handle carries the TLS policy and the
 * compiled-in roots, and whose heap-held Transfer collects each response through collect_header
 * and collect_body. fetch_banner uses that client for the optional JSON description and then the
 * image, and detect_image_mime names the image's type. try_banner retries once on a fresh client
 * before make_data_uri builds the reply, and load_banner wraps that and gives freed memory back to
 * the system.
 */
#include "banner.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "app_state.hpp"
#include "open_external.hpp"
#include "server/base/crypto.hpp"
#include "server/runtime/release_memory.hpp"
#include "server/tls/policy.hpp"

namespace korvelund {

namespace {

constexpr long request_limit_ms = 5000;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What one transfer collects; reset before each request.
struct Transfer {
    HttpResponse response;
    std::size_t max_body = SIZE_MAX;
    // Set by the first Content-Type line of a response head, so a repeated header in the same head
    // is ignored.
    bool content_type_seen = false;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // ASCII only: adding 32 maps 'A'..'Z' onto 'a'..'z', so "Content-Type" equals
               // "content-type", while every other byte is compared unchanged.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Header lines arrive from libcurl with their CRLF, so " image/png\r\n" after the colon becomes
// "image/png".
std::string_view trim_field_value(std::string_view value) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    return value;
}

// libcurl's write callback: returning anything other than the chunk's length makes libcurl abort
// with a write error, which get reports as nullopt.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    auto& body = transfer.response.body;
    // Written as a subtraction because body never exceeds max_body, so it cannot overflow. With a
    // 64 KiB limit, 60 KiB held and an 8 KiB chunk, 8192 > 4096 and the transfer stops.
    if (length > transfer.max_body - body.size()) return 0;  // stops the transfer
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + length);
    return length;
}

// Called once per header line, the status line included, for every response head libcurl receives.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new response head (after an interim one): only the final head counts.
        transfer.response.content_type.clear();
        transfer.content_type_seen = false;
        return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && !transfer.content_type_seen &&
        equals_ignoring_case(line.substr(0, colon), "content-type")) {
        transfer.response.content_type = std::string(trim_field_value(line.substr(colon + 1)));
        transfer.content_type_seen = true;
    }
    return length;
}

// Signature schemes have no libcurl option of their own; the whole policy goes onto each
// TLS context curl makes.
CURLcode apply_policy_to_context(CURL*, void* context, void*) {
    // An error code from this callback makes libcurl fail the transfer, so no request runs under a
    // context the policy was not applied to.
    return apply_tls_policy(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CIPHER;
}

// A Content-Type whose bytes are not all TAB or visible ASCII counts as absent.
std::string_view usable_content_type(std::string_view value) {
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
    return printable ? value : std::string_view();
}

// A buffer shorter than offset plus prefix is simply no match, so the comparison never reads past
// its end.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
    if (bytes.size() < offset + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::string env_or(const char* name, std::string_view fallback) {
    if (auto value = read_env_text(name)) return *value;
    return std::string(fallback);
}

// Only when KORVELUND_DEBUG_BANNER names a file; that file's contents are replaced, and a file
// that cannot be opened is skipped.
void write_debug_copy(const std::vector<std::uint8_t>& bytes) {
    const auto target = read_env_text("KORVELUND_DEBUG_BANNER");
    if (!target) return;
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Kept behind a unique_ptr so its address stays fixed when the HttpClient moves, because libcurl
// holds raw pointers to transfer as WRITEDATA and HEADERDATA.
struct HttpClient::Handle {
    std::unique_ptr<CURL, CurlDeleter> curl;
    Transfer transfer;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

std::optional<HttpResponse> HttpClient::get(const std::string& url, std::size_t max_body) {
    CURL* curl = handle_->curl.get();
    // Clears the previous response; the handle's options stay set between calls.
    handle_->transfer = Transfer{};
    handle_->transfer.max_body = max_body;
    if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) return std::nullopt;
    // An HTTP error status is not a failure here; callers check status themselves.
    if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
    handle_->transfer.response.status = status;
    return std::move(handle_->transfer.response);
}

std::optional<HttpClient> build_http_client(std::span<const std::uint8_t> trusted_roots_pem) {
    static std::once_flag curl_ready;
    static bool curl_ok = false;
    // curl_global_init runs once per process, and if it failed, every later call returns nullopt
    // without trying it again.
    std::call_once(curl_ready, [] { curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    const TlsPolicy* policy = installed_tls_policy();
    if (!curl_ok || policy == nullptr) return std::nullopt;

    auto handle = std::make_unique<HttpClient::Handle>();
    handle->curl.reset(curl_easy_init());
    CURL* curl = handle->curl.get();
    if (curl == nullptr) return std::nullopt;

    curl_blob roots{};
    roots.data = const_cast<std::uint8_t*>(trusted_roots_pem.data());
    roots.len = trusted_roots_pem.size();
    // CURL_BLOB_COPY makes libcurl keep its own copy, so neither roots nor the span has to outlive
    // the setopt call.
    roots.flags = CURL_BLOB_COPY;

    bool ok = true;
    // After the first refused option, ok stays false and the remaining setopt calls are skipped.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_NOSIGNAL, 1L);
    // The banner sits right above the QR code, so it comes only from a server whose
    // certificate was checked: an http:// or scheme-less address, or a redirect to one, fails.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_TIMEOUT_MS, request_limit_ms);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_SSL_CIPHER_LIST, policy->tls12_ciphers.c_str());
    set(CURLOPT_TLS13_CIPHERS, policy->tls13_ciphersuites.c_str());
    set(CURLOPT_SSL_EC_CURVES, policy->groups.c_str());
    set(CURLOPT_SSL_CTX_FUNCTION, &apply_policy_to_context);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the compiled-in roots: no bundle file or folder of the system.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&handle->transfer));
    set(CURLOPT_HEADERFUNCTION, &collect_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&handle->transfer));
    if (!ok) return std::nullopt;
    return HttpClient(std::move(handle));
}

std::string banner_config_url() { return env_or("KORVELUND_BANNER_CONFIG", built_in_banner_config_url); }

std::string banner_image_url() { return env_or("KORVELUND_BANNER_IMAGE", built_in_banner_image_url); }

std::optional<BannerImage> fetch_banner(HttpClient& client, std::string config_url, std::string default_image_url) {
    // The description is optional: without one the default image is shown with no link.
    // One too long to be a real description is cut off unread rather than parsed, since a
    // parsed document takes many times its own size.
    std::string image_url = std::move(default_image_url);
    std::optional<std::string> link;
    // A missing, failing, non-2xx or oversized description is not an error: the default image
    // stays and link stays empty.
    if (auto response = client.get(config_url, max_banner_config_bytes);
        response && response->status >= 200 && response->status <= 299) {
        // With exceptions off, malformed JSON gives a discarded value, which is_object rejects, so
        // the defaults stand.
        const auto config = nlohmann::json::parse(response->body.begin(), response->body.end(), nullptr, false);
        if (config.is_object()) {
            // Each field is checked alone, so a numeric "image" keeps the default while a string
            // "link" is still taken.
            if (auto it = config.find("image"); it != config.end() && it->is_string()) image_url = it->get<std::string>();
            if (auto it = config.find("link"); it != config.end() && it->is_string()) link = it->get<std::string>();
            // Only the JSON value false switches the banner off.
            if (auto it = config.find("enabled"); it != config.end() && it->is_boolean() && !it->get<bool>()) {
                // Returned before any image download; the empty bytes tell try_banner there is
                // nothing to show.
                return BannerImage{{}, {}, std::move(link)};
            }
        }
    }

    auto image = client.get(image_url, max_banner_image_bytes);
    if (!image || image->status < 200 || image->status > 299) return std::nullopt;
    if (image->body.empty()) return std::nullopt;
    // The header is trusted only when it names an image; otherwise the first bytes decide.
    std::string mime = detect_image_mime(image->body, usable_content_type(image->content_type));
    if (mime == "application/octet-stream") return std::nullopt;
    return BannerImage{std::move(image->body), std::move(mime), std::move(link)};
}

// A header of "IMAGE/PNG" is returned as received, while "text/html" with bytes beginning "GIF89a"
// gives "image/gif".
std::string detect_image_mime(std::span<const std::uint8_t> bytes, std::string_view content_type) {
    if (content_type.size() >= 6 && equals_ignoring_case(content_type.substr(0, 6), "image/")) {
        return std::string(content_type);
    }
    if (starts_with_bytes(bytes, "GIF8") && (starts_with_bytes(bytes, "7a", 4) || starts_with_bytes(bytes, "9a", 4))) {
        return "image/gif";
    }
    if (starts_with_bytes(bytes, "\x89PNG")) return "image/png";
    if (starts_with_bytes(bytes, "\xFF\xD8")) return "image/jpeg";
    if (bytes.size() >= 13 && starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) {
        return "image/webp";
    }
    return "application/octet-stream";
}

std::string make_data_uri(std::string_view mime, std::span<const std::uint8_t> bytes) {
    std::string uri = "data:";
    uri += mime;
    uri += ";base64,";
    uri += to_base64(bytes);
    return uri;
}

std::string serialize_banner_reply(const BannerReply& reply) {
    nlohmann::ordered_json object;
    object["data_uri"] = reply.data_uri;
    object["link"] = reply.link ? nlohmann::ordered_json(*reply.link) : nlohmann::ordered_json(nullptr);
    return object.dump();
}

namespace {

std::optional<BannerReply> try_banner(std::span<const std::uint8_t> trusted_roots_pem) {
    const std::string config_url = banner_config_url();
    const std::string image_url = banner_image_url();

    auto client = build_http_client(trusted_roots_pem);
    if (!client) return std::nullopt;
    auto result = fetch_banner(*client, config_url, image_url);
    // Only nullopt is retried. A description that switched the banner off gives empty bytes, which
    // are not fetched again and end as nullopt below.
    if (!result) {
        // One more attempt at once, on a fresh client and still with the certificate checked:
        // an unverified banner server could put any picture and link into the window.
        auto retry_client = build_http_client(trusted_roots_pem);
        if (!retry_client) return std::nullopt;
        result = fetch_banner(*retry_client, config_url, image_url);
    }
    if (!result || result->bytes.empty()) return std::nullopt;

    write_debug_copy(result->bytes);
    return BannerReply{make_data_uri(result->mime, result->bytes), std::move(result->link)};
}

}  // namespace

std::optional<BannerReply> load_banner(std::span<const std::uint8_t> trusted_roots_pem) {
    auto reply = try_banner(trusted_roots_pem);
    // Every 30 minutes a download, a parse and two TLS clients come and go on a pool
    // thread; what they freed goes back to the system instead of staying with that thread.
    release_freed_memory();
    return reply;
}

void open_url(std::string_view url) {
    // Any other scheme taken from the description, such as "file:", is dropped without error.
    if (!url.starts_with("http://") && !url.starts_with("https://")) return;
    launch_link_opener(std::string(url));
}

}  // namespace korvelund
