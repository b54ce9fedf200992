// korvelund-send: the phone's side of an upload, for tests and benchmarks.
//
//   korvelund-send [--chunk BYTES] [--id ID] [--name NAME] PAYLOAD FILE...
//
// PAYLOAD is the QR payload text, or the path of a file whose last line holds it (read
// again before each file, so a long run can follow the receiver's rotations); the session
// file, which holds the text of the session's start under "payload", will do. The sender
// connects to the first address of "h" that answers at "p", refuses the receiver unless
// its certificate's SHA-256 equals "k", uploads each file in chunks (8 MiB by default),
// one TLS connection per chunk, resumes from "expected" after a 409, and compares the
// final "sha256" with its own digest of the file. It prints the bytes and MB/s of each
// file and exits non-zero on any failure or mismatch. On Windows the names of FILE may be
// any Windows path.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "command_line.hpp"
#include "server/base/crypto.hpp"
#include "server/state/tokens.hpp"

namespace {

// Chunk size when --chunk is absent: 8 << 20 is 8,388,608 bytes, the 8 MiB of the usage text, so a
// 20 MiB file goes as chunks of 8, 8 and 4 MiB.
constexpr std::uint64_t default_chunk = 8ULL << 20;
// One mebibyte (1,048,576 bytes) is the size of each file read, each SSL_write and the digest's
// buffer, so an 8 MiB chunk is read and written in eight pieces.
constexpr std::size_t io_piece = 1 << 20;
// Milliseconds the poll waits for a non-blocking connect to finish before that address counts as
// not answering.
constexpr int connect_timeout_ms = 3000;
// After this many 409 replies in a row, send_file gives up; any other reply resets the count, so
// the sixth consecutive 409 throws.
constexpr int max_conflicts_in_a_row = 5;

// Each expected failure is thrown as Failure and reaches main's catch, which prints its text and
// exits with 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fields of the code's JSON: "h" the hosts, "p" the port, "k" the certificate digest in hex, "s"
// the session id and "t" the token.
struct Payload {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string session_id;
    std::string token;
    bool from_session_file = false;  // the token of the session's start, not of the code now
};

// Settings from the command line; id and name stay empty unless given, and main rejects either one
// when more than one file is named.
struct Options {
    std::uint64_t chunk = default_chunk;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string payload;
    std::vector<std::filesystem::path> files;
};

constexpr std::string_view usage_line = "usage: korvelund-send [--chunk BYTES] [--id ID] [--name NAME] PAYLOAD FILE...\n";

int usage() {
    std::cerr << usage_line;
    return 2;
}

// Decimal bytes with an optional K, M or G suffix for binary multiples: "4M" gives 4 << 20 =
// 4,194,304 and "512" gives 512; any other suffix or a non-number gives nullopt.
std::optional<std::uint64_t> parse_size(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        // stoull throws when no digits start the text or the value exceeds 64 bits; used marks
        // where the digits ended, so the rest is the suffix.
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string suffix = text.substr(used);
    if (suffix == "K") value <<= 10;
    else if (suffix == "M") value <<= 20;
    else if (suffix == "G") value <<= 30;
    else if (!suffix.empty()) return std::nullopt;
    return value;
}

// Where the payload came from, for messages: the argument itself or the file it names.
std::string payload_source(const std::string& argument) {
    // An argument starting with '{' is taken as the JSON text itself; anything else as a file
    // path.
    return argument.starts_with('{') ? "the payload given" : "the payload file " + argument;
}

// The payload text: the argument itself when it starts with '{', otherwise the last non-empty line
// of the named file, so a file that collects the receiver's printed lines yields its latest
// payload.
std::string payload_text(const std::string& argument) {
    if (argument.starts_with('{')) return argument;
    std::ifstream in(korvelund::tools::path_from_argument(argument));
    if (!in) throw Failure("cannot read the payload file " + argument + ": " + std::strerror(errno));
    std::string line;
    std::string last;
    // Blank lines, such as a trailing one, are skipped, so last keeps the final line that has
    // text.
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    if (last.empty()) throw Failure("the payload file " + argument + " is empty");
    return last;
}

// A failure that says what PAYLOAD must be, never a parser's own words.
Failure bad_payload(const std::string& argument, const std::string& what) {
    // The message is payload_source, then what is wrong, then the expected form, e.g. "the payload
    // given is not JSON text of an object: PAYLOAD is ...".
    return Failure(payload_source(argument) + " " + what +
                   ": PAYLOAD is the text the code shows ({\"e\":...,\"h\":[...],...}) or a file whose last "
                   "line holds it, such as the download folder's .korvelund-session.json");
}

// The fields of the code's text. The session file holds that text as its "payload" string,
// so either is taken.
Payload parse_payload(const std::string& argument, const std::string& text) {
    Payload payload;
    // Parsing with exceptions off turns bad text into a discarded value, checked next, so the user
    // sees bad_payload's wording rather than the parser's.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw bad_payload(argument, "is not JSON text of an object");
    // A session file is recognised by a "payload" member and no "h"; its string is parsed once
    // more as the code's text, and from_session_file lets a later 401 explain that this token may
    // be stale.
    if (json.contains("payload") && !json.contains("h")) {
        if (!json["payload"].is_string()) throw bad_payload(argument, "has a \"payload\" that is not a text");
        json = nlohmann::json::parse(json["payload"].get<std::string>(), nullptr, false);
        payload.from_session_file = true;
        if (json.is_discarded() || !json.is_object()) {
            throw bad_payload(argument, "has a \"payload\" that is not the code's text");
        }
    }
    // Reads a required non-empty string member, or throws naming the key and its meaning.
    const auto text_of = [&](const char* key, const char* meaning) {
        if (!json.contains(key) || !json[key].is_string() || json[key].get_ref<const std::string&>().empty()) {
            throw bad_payload(argument, std::string("lacks \"") + key + "\", " + meaning);
        }
        return json[key].get<std::string>();
    };
    // Non-string items in "h" are skipped rather than rejected; only an "h" with no string at all
    // fails below.
    if (json.contains("h") && json["h"].is_array()) {
        for (const auto& host : json["h"]) {
            if (host.is_string()) payload.hosts.push_back(host.get<std::string>());
        }
    }
    if (payload.hosts.empty()) throw bad_payload(argument, "lacks \"h\", the receiver's addresses");
    // The port must be an unsigned integer from 1 to 65535, so the uint16_t conversion below keeps
    // its value; 0, 70000, a negative number or text all fail.
    if (!json.contains("p") || !json["p"].is_number_unsigned() || json["p"].get<std::uint64_t>() == 0 ||
        json["p"].get<std::uint64_t>() > 65535) {
        throw bad_payload(argument, "lacks \"p\", the receiver's port");
    }
    payload.port = json["p"].get<std::uint16_t>();
    payload.fingerprint = text_of("k", "the digest of the receiver's certificate");
    payload.session_id = text_of("s", "the session id");
    payload.token = text_of("t", "the access token");
    return payload;
}

// Keeps letters, digits and - . _ ~ and writes every other byte as %XX in uppercase hex: a space
// becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble then low nibble: 0xC3 gives 'C' then '3'.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Text of the oldest queued OpenSSL error, after which the queue is cleared; with none queued the
// failure came from the system, so errno's text is given.
std::string tls_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::strerror(errno);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle no_socket = INVALID_SOCKET;

void close_socket(SocketHandle socket) { ::closesocket(socket); }

// A TCP connect that gives up after a few seconds; no_socket on failure.
SocketHandle connect_with_timeout(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return no_socket;
    const SocketHandle socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return no_socket;
    // Non-blocking only for the connect, so WSAPoll can bound its wait; it is set back to blocking
    // below for the TLS calls.
    u_long non_blocking = 1;
    ::ioctlsocket(socket, FIONBIO, &non_blocking);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        WSAPOLLFD wait{socket, POLLWRNORM, 0};
        int error = 0;
        int length = sizeof error;
        // A pending connect reports WSAEWOULDBLOCK; the socket must then become writable within
        // connect_timeout_ms with SO_ERROR 0, or it is closed and the host counts as not
        // answering.
        if (::WSAGetLastError() != WSAEWOULDBLOCK || ::WSAPoll(&wait, 1, connect_timeout_ms) != 1 ||
            ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
            error != 0) {
            ::closesocket(socket);
            return no_socket;
        }
    }
    non_blocking = 0;
    ::ioctlsocket(socket, FIONBIO, &non_blocking);
    // With Nagle's algorithm off, the request head and short final writes are sent at once rather
    // than held for an acknowledgement.
    const BOOL one = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return socket;
}

// The file to upload, read at given offsets.
class InputFile {
public:
    // FILE_SHARE_READ lets other handles read the file while this one is open, but none may open
    // it for writing.
    explicit InputFile(const std::filesystem::path& path)
        : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw Failure("cannot open " + korvelund::tools::path_text(path) + ": Windows error " +
                          std::to_string(::GetLastError()));
        }
    }
    ~InputFile() { ::CloseHandle(handle_); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t size() const {
        LARGE_INTEGER size{};
        ::GetFileSizeEx(handle_, &size);
        return static_cast<std::uint64_t>(size.QuadPart);
    }
    // Bytes read at the offset; 0 at the end or on failure.
    std::size_t read_at(std::uint8_t* data, std::size_t size, std::uint64_t offset) const {
        // The 64-bit offset is split into the OVERLAPPED's halves: 5 GiB (0x140000000) gives
        // OffsetHigh 1 and Offset 0x40000000; on this synchronous handle ReadFile returns once the
        // read is done.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (::ReadFile(handle_, data, static_cast<DWORD>(size), &got, &at) == 0) return 0;
        return got;
    }

private:
    HANDLE handle_;
};

// Sockets are ready once per process.
void start_platform() {
    // Called first in main, before any socket is made.
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
}
#else
using SocketHandle = int;
constexpr SocketHandle no_socket = -1;

void close_socket(SocketHandle socket) { ::close(socket); }

// A TCP connect that gives up after a few seconds; -1 on failure.
SocketHandle connect_with_timeout(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Same flow as the Windows version: IPv4 literals only, a non-blocking connect bounded by
    // poll, then blocking again.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // EINPROGRESS means the connect is under way; it must complete within connect_timeout_ms
        // with SO_ERROR 0, or the descriptor is closed and -1 returned.
        if (errno != EINPROGRESS || ::poll(&wait, 1, connect_timeout_ms) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Back to blocking, since SSL_connect, SSL_write and SSL_read are used here as blocking calls
    // that either finish or fail.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The file to upload, read at given offsets.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    ~InputFile() { ::close(fd_); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t size() const {
        struct stat info {};
        ::fstat(fd_, &info);
        return static_cast<std::uint64_t>(info.st_size);
    }
    // Bytes read at the offset; 0 at the end or on failure.
    std::size_t read_at(std::uint8_t* data, std::size_t size, std::uint64_t offset) const {
        // pread reads at the offset without moving the descriptor's position; both -1 on error and
        // 0 at the end become 0, which send_chunk treats as a read failure.
        const ssize_t got = ::pread(fd_, data, size, static_cast<off_t>(offset));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    int fd_;
};

// A peer that closes must not end the process.
void start_platform() { std::signal(SIGPIPE, SIG_IGN); }
#endif

// Hex SHA-256 of the whole file read through its own stream in io_piece pieces; send_file runs it
// on a separate thread while the chunks are uploaded.
std::string digest_of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + korvelund::tools::path_text(path));
    std::vector<char> buffer(io_piece);
    korvelund::Sha256 digest;
    // The last read may be short and set failbit; gcount still gives the bytes read, so they are
    // hashed before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        digest.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
    }
    return korvelund::to_hex(digest.finish());
}

// Status code and body of one HTTP reply; the headers are dropped.
struct Response {
    int status = 0;
    std::string body;
};

// A reply's member, or a failure that quotes the reply.
std::uint64_t unsigned_field(const nlohmann::json& reply, const char* key, const Response& response) {
    if (!reply.contains(key) || !reply[key].is_number_unsigned()) {
        throw Failure("reply " + std::to_string(response.status) + " has no \"" + key + "\": " + response.body);
    }
    return reply[key].get<std::uint64_t>();
}

std::string text_field(const nlohmann::json& reply, const char* key, const Response& response) {
    if (!reply.contains(key) || !reply[key].is_string()) {
        throw Failure("reply " + std::to_string(response.status) + " has no \"" + key + "\": " + response.body);
    }
    return reply[key].get<std::string>();
}

// One TLS connection that owns its socket: the destructor frees the SSL and then closes the
// socket, and copying is deleted so each is released once; each chunk uses a new Connection.
class Connection {
public:
    Connection(SSL_CTX* context, SocketHandle socket) : socket_(socket), ssl_(SSL_new(context)) {
        if (!ssl_) throw Failure("tls: " + tls_error_text());
        SSL_set_fd(ssl_, static_cast<int>(socket_));
    }
    ~Connection() {
        SSL_free(ssl_);  // no close-notify: the receiver sends none either
        close_socket(socket_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The handshake, then the pin: nothing is sent to a receiver whose certificate differs.
    void handshake(const std::string& fingerprint) {
        // The context sets no verification mode, so OpenSSL accepts any certificate in the
        // handshake; the receiver is trusted only when the hex SHA-256 of its DER certificate
        // equals the payload's "k" as exact text.
        if (SSL_connect(ssl_) != 1) throw Failure("tls handshake: " + tls_error_text());
        X509* certificate = SSL_get1_peer_certificate(ssl_);
        if (!certificate) throw Failure("the receiver presented no certificate");
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer, which OPENSSL_free releases below; the
        // reference from SSL_get1_peer_certificate is dropped right after encoding.
        const int length = i2d_X509(certificate, &der);
        X509_free(certificate);
        if (length <= 0) throw Failure("cannot encode the receiver's certificate");
        const std::string seen =
            korvelund::to_hex(korvelund::sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length))));
        OPENSSL_free(der);
        if (seen != fingerprint) throw Failure("certificate fingerprint " + seen + " differs from the payload's");
    }

    // False when the receiver stopped taking bytes (it may have answered already).
    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            // SSL_write takes an int length, so the data goes in pieces of at most io_piece.
            const int piece = size > io_piece ? static_cast<int>(io_piece) : static_cast<int>(size);
            const int written = SSL_write(ssl_, data, piece);
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // Reads until the receiver closes, as the request asked with Connection: close, then takes the
    // status from the three characters after "HTTP/1.1 " and the body after the blank line:
    // "HTTP/1.1 409 Conflict\r\n...\r\n\r\n{\"expected\":123}" gives 409 and {"expected":123}.
    Response read_response() {
        std::string raw;
        char buffer[16384];
        for (;;) {
            const int got = SSL_read(ssl_, buffer, sizeof buffer);
            if (got <= 0) break;
            raw.append(buffer, static_cast<std::size_t>(got));
        }
        // The end of the stream may leave an error queued; clearing it keeps a later
        // tls_error_text from reporting it.
        ERR_clear_error();
        const std::size_t head_end = raw.find("\r\n\r\n");
        // At least 12 bytes are needed so the three status digits at positions 9 to 11 exist.
        if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos || raw.size() < 12) {
            throw Failure("no reply from the receiver");
        }
        Response response;
        response.status = std::atoi(raw.substr(9, 3).c_str());
        response.body = raw.substr(head_end + 4);
        return response;
    }

private:
    SocketHandle socket_;
    SSL* ssl_;
};

// Uploads files one after another: send_file drives one file chunk by chunk, send_chunk opens a
// connection per chunk, and open_connection remembers the host that answered; the TLS context and
// read buffer serve every chunk.
class Sender {
public:
    explicit Sender(Options options) : options_(std::move(options)), context_(SSL_CTX_new(TLS_client_method())) {
        if (!context_) throw Failure("tls: " + tls_error_text());
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        // The receiver closes without close-notify, as it is specified to.
        SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // No TLS session is kept for resumption, so each chunk's connection does a full handshake.
        SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
        buffer_.resize(io_piece);
    }
    ~Sender() { SSL_CTX_free(context_); }

    void send_file(const std::filesystem::path& file) {
        // The payload is read and parsed again for each file, so a rotated token or address is
        // picked up between files, never within one.
        const Payload payload = parse_payload(options_.payload, payload_text(options_.payload));
        const std::string name = options_.name.value_or(korvelund::tools::path_text(file.filename()));
        // Without --id each file gets a fresh token as its upload id, and that same id goes with
        // every chunk of the file.
        const std::string id = options_.id.value_or(korvelund::new_token());

        const InputFile input(file);
        const std::uint64_t size = input.size();
        // Lets send_chunk read from this InputFile; it is set back to null once the loop ends.
        input_ = &input;
        // The sender's own digest is made beside the upload, on a core of its own.
        auto own_digest = std::async(std::launch::async, [path = file] { return digest_of_file(path); });

        const auto started = std::chrono::steady_clock::now();
        std::uint64_t offset = 0;
        int conflicts = 0;
        std::string final_name;
        for (bool first = true;; first = false) {
            // The rest of the file up to the chunk size: a 20 MiB file with 8 MiB chunks sends 8,
            // 8 and 4 MiB at offsets 0, 8 and 16 MiB; an empty file sends one chunk of length 0.
            const std::uint64_t length = std::min(options_.chunk, size - offset);
            const Response response = send_chunk(payload, name, id, size, offset, length);
            const auto reply = nlohmann::json::parse(response.body, nullptr, false);
            if (reply.is_discarded() || !reply.is_object()) {
                throw Failure("reply " + std::to_string(response.status) + " is not JSON: " + response.body);
            }
            // A 409 carries the receiver's "expected" offset and the loop resends from there; e.g.
            // if the receiver already holds 16 MiB, the next chunk starts at 16 MiB. An offset
            // beyond the file's size is an error.
            if (response.status == 409) {
                if (++conflicts > max_conflicts_in_a_row) throw Failure("the receiver keeps answering 409");
                const auto expected = unsigned_field(reply, "expected", response);
                if (expected > size) throw Failure("the receiver holds more than the file: " + response.body);
                offset = expected;
                continue;
            }
            conflicts = 0;
            // The token of the code is judged at the first chunk; later ones carry it as the
            // upload's own.
            if (first && response.status == 401) {
                throw Failure(std::string("the receiver refused the token (401): it has changed since the code was "
                                          "read") +
                              (payload.from_session_file ? " (the session file keeps the token of the session's start)"
                                                         : "") +
                              "; scan the code again and send again");
            }
            if (first && response.status == 403) {
                throw Failure("the receiver refused the token (403): it is not the current one, and the "
                              "receiver's change of token is overdue; scan the code again and send again");
            }
            // Any other status, including 401 or 403 after the first chunk, fails with the offset,
            // status and body.
            if (response.status != 200) {
                throw Failure("chunk at " + std::to_string(offset) + ": status " + std::to_string(response.status) +
                              " " + response.body);
            }
            const auto written = unsigned_field(reply, "written", response);
            // The receiver must report exactly the bytes up to this chunk's end: offset 8 MiB with
            // length 8 MiB requires written = 16,777,216.
            if (written != offset + length) throw Failure("the receiver reports " + response.body);
            offset = written;
            // Only "done" true ends the loop; the receiver's "sha256" is then compared with the
            // sender's own digest, and get waits if hashing is still running.
            if (reply.contains("done") && reply["done"].is_boolean() && reply["done"].get<bool>()) {
                final_name = text_field(reply, "name", response);
                const std::string own = own_digest.get();
                const auto theirs = text_field(reply, "sha256", response);
                if (theirs != own) throw Failure("digest mismatch: receiver " + theirs + ", file " + own);
                break;
            }
            // Sending the last byte without a "done" is a failure rather than a further round with
            // length 0.
            if (offset >= size) throw Failure("the receiver did not complete the file: " + response.body);
        }
        input_ = nullptr;

        // The time covers connecting, handshakes and every chunk, and MB means 10^6 bytes:
        // 100,000,000 bytes in 2 s prints 50.0 MB/s.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%s: %llu bytes in %.3f s, %.1f MB/s, stored as %s\n", korvelund::tools::path_text(file).c_str(),
                    static_cast<unsigned long long>(size), seconds, seconds > 0 ? size / seconds / 1e6 : 0.0,
                    final_name.c_str());
        std::fflush(stdout);
    }

private:
    // Tries the host that answered last first, then each host in payload order, remembering the
    // first that connects; throws when none does.
    SocketHandle open_connection(const Payload& payload) {
        if (chosen_host_) {
            const SocketHandle socket = connect_with_timeout(*chosen_host_, payload.port);
            if (socket != no_socket) return socket;
        }
        for (const auto& host : payload.hosts) {
            const SocketHandle fd = connect_with_timeout(host, payload.port);
            if (fd != no_socket) {
                chosen_host_ = host;
                return fd;
            }
        }
        throw Failure("no address of the payload answers at port " + std::to_string(payload.port));
    }

    // One POST of the bytes from offset to offset + length: the query carries the name, total
    // size, offset and id, with the free texts percent-encoded, and the token goes in x-token.
    Response send_chunk(const Payload& payload, const std::string& name, const std::string& id, std::uint64_t size,
                        std::uint64_t offset, std::uint64_t length) {
        // open_connection sets chosen_host_ before the head below dereferences it for the Host
        // line.
        Connection connection(context_, open_connection(payload));
        connection.handshake(payload.fingerprint);
        const std::string head = "POST /v1/session/" + payload.session_id + "/file?name=" + percent_encode(name) +
                                 "&size=" + std::to_string(size) + "&offset=" + std::to_string(offset) +
                                 "&id=" + percent_encode(id) + " HTTP/1.1\r\nHost: " + *chosen_host_ + ":" +
                                 std::to_string(payload.port) + "\r\nx-token: " + payload.token +
                                 "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
        // If the receiver stops taking bytes, sending stops but the reply is still read, since it
        // may have answered already, such as with a 409 before the body ended.
        bool open = connection.write_all(head.data(), head.size());
        std::uint64_t sent = 0;
        while (open && sent < length) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(io_piece, length - sent));
            // A short read sends what was read, and the next read continues at offset + sent.
            const std::size_t piece = input_->read_at(buffer_.data(), want, offset + sent);
            if (piece == 0) throw Failure("cannot read the file");
            open = connection.write_all(reinterpret_cast<const char*>(buffer_.data()), piece);
            sent += piece;
        }
        return connection.read_response();
    }

    Options options_;
    SSL_CTX* context_;
    // One io_piece buffer reused for every read of every chunk.
    std::vector<std::uint8_t> buffer_;
    std::optional<std::string> chosen_host_;
    const InputFile* input_ = nullptr;  // the file being sent
};

}  // namespace

// Options may come in any order among the arguments; of the rest, the first is PAYLOAD and the
// others are files. An option that needs a value but comes last is taken as unknown and prints the
// usage.
int main(int argc, char** argv) {
    start_platform();
    Options options;
    std::vector<std::string> positional;
    const std::vector<std::string> args = korvelund::tools::command_line_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--help") {
            std::cout << usage_line;
            return 0;
        }
        if (arg == "--chunk" && has_value) {
            const auto size = parse_size(args[++i]);
            // A size that does not parse, or 0, prints the usage and exits with 2.
            if (!size || *size == 0) return usage();
            options.chunk = *size;
        } else if (arg == "--id" && has_value) {
            options.id = args[++i];
        } else if (arg == "--name" && has_value) {
            options.name = args[++i];
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2) return usage();
    options.payload = positional.front();
    for (auto file = positional.begin() + 1; file != positional.end(); ++file) {
        options.files.push_back(korvelund::tools::path_from_argument(*file));
    }
    // One --id or --name for several files would give them all the same value, so it is refused.
    if (options.files.size() > 1 && (options.id || options.name)) {
        std::cerr << "--id and --name apply to a single file\n";
        return 2;
    }

    // Files are sent in order; the first failure stops the run, leaves the later files unsent and
    // exits with 1.
    try {
        Sender sender(options);
        for (const auto& file : options.files) sender.send_file(file);
    } catch (const std::exception& error) {
        std::cerr << "korvelund-send: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
