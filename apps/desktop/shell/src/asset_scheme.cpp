/*
 * Serves the page files to the browser view under the internal scheme. Each request's path is
 * percent-decoded into a key, and the asset provider looks that key up. Found bytes go back with a
 * media type chosen from the key and, for HTML, the configured content security policy. A request
 * off the internal host, or one whose key the provider lacks, gets a plain-text 404. The handler
 * holds the ShellApp's address with no release function, so the app must outlive the web context.
 */
#include <iostream>
#include <string>
#include <vector>

#include "internal_origin.hpp"
#include "shell_app.hpp"

namespace korvelund::shell {

namespace {

// Builds and sends one response from body. The memory stream takes its own reference to body, so
// the caller still drops its own reference after this returns. The policy header is added only
// when the media type equals "text/html" exactly.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, std::string_view media_type,
            GBytes* body, const std::optional<std::string>& csp) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    const std::string type(media_type);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Without explicit headers a fetch() of the page sees no Content-Type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(g_bytes_get_size(body)).c_str());
    if (csp && type == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The asset key for a request: its path, percent-decoded, on the internal host only.
std::optional<std::string> asset_key(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A URL with the scheme but on another host yields no key, so it is answered with a 404 and
    // never looked up.
    if (!uri || !is_internal_url(uri)) return std::nullopt;
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Keys start with a slash, like "/index.html", so any other path shape is refused.
    if (!path || *path != '/') return std::nullopt;
    // Decoding turns "/my%20page.html" into "/my page.html". A null result is treated the same as
    // no key.
    gchar* decoded = g_uri_unescape_string(path, nullptr);
    if (!decoded) return std::nullopt;
    std::string key = decoded;
    g_free(decoded);
    return key;
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& app = *static_cast<const ShellApp*>(data);
    const auto key = asset_key(request);
    std::optional<std::vector<std::uint8_t>> contents;
    // With no provider or no key, contents stays empty and the request falls through to the 404
    // branch.
    if (key && app.context.assets) contents = app.context.assets->lookup_asset(*key);
    if (!contents) {
        static constexpr std::string_view text = "not found";
        // The text is static, so the bytes need no free function.
        GBytes* body = g_bytes_new_static(text.data(), text.size());
        finish(request, 404, "Not Found", "text/plain", body, std::nullopt);
        g_bytes_unref(body);
        return;
    }
    // The looked-up vector moves to the heap so the GBytes can point into it without copying. Its
    // free function deletes the vector once the last reference to the bytes is gone.
    auto* owned = new std::vector<std::uint8_t>(std::move(*contents));
    GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                              owned);
    finish(request, 200, "OK", media_type_for(*key), body, app.context.config.csp);
    g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, ShellApp& app) {
    const std::string scheme(internal_scheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_asset_request, &app, nullptr);
    // The page is the program's own, so it gets what a page of a secure origin gets.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace korvelund::shell
