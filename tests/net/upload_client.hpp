// Test helpers for the upload interface: a blocking TLS client that can do what a
// misbehaving phone does (send in pieces, stop early, end with or without close-notify),
// and a receiver harness run as a child process with its console captured.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

extern char** environ;

namespace korvelund::testing {

using namespace std::chrono_literals;

// Runs a shell command of the test's own making and returns what it printed.
inline std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// A TCP connection to 127.0.0.1 (or another IPv4 address) with a receive limit, so that a
// receiver that never answers fails the test instead of hanging it.
inline int connect_tcp(std::uint16_t port, const char* host = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct HttpReply {
    std::string raw;  // everything the receiver sent
    int status = 0;
    std::string head;
    std::string body;
};

inline HttpReply split_reply(std::string raw) {
    HttpReply reply;
    reply.raw = std::move(raw);
    const std::size_t end = reply.raw.find("\r\n\r\n");
    if (reply.raw.starts_with("HTTP/1.1 ") && end != std::string::npos) {
        reply.status = std::atoi(reply.raw.substr(9, 3).c_str());
        reply.head = reply.raw.substr(0, end + 4);
        reply.body = reply.raw.substr(end + 4);
    }
    return reply;
}

class TlsClient {
public:
    // Connects and completes the handshake; throws when either fails.
    explicit TlsClient(std::uint16_t port, const char* host = "127.0.0.1") {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        fd_ = connect_tcp(port, host);
        if (fd_ < 0) fail("connect failed");
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) fail("handshake failed");
    }
    ~TlsClient() { release(); }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    std::uint16_t port() const { return local_port(fd_); }

    // False once the receiver has stopped taking bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int written = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (written <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Everything the receiver sends until it closes.
    HttpReply read_reply() {
        std::string raw;
        char buffer[16384];
        for (;;) {
            const int got = SSL_read(ssl_, buffer, sizeof buffer);
            if (got <= 0) break;
            raw.append(buffer, static_cast<std::size_t>(got));
        }
        ERR_clear_error();
        return split_reply(std::move(raw));
    }

    // Ends the sending side in order, with the TLS close-notify alert.
    void close_notify() { SSL_shutdown(ssl_); }

    // Drops the TCP connection without any TLS alert.
    void drop() {
        ::shutdown(fd_, SHUT_RDWR);
    }

    // True while the receiver keeps the connection open without sending anything (the
    // session tickets of TLS 1.3 are taken in passing).
    bool idle_and_open() {
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        char byte = 0;
        const int got = SSL_read(ssl_, &byte, 1);
        const bool waiting = got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        ::fcntl(fd_, F_SETFL, flags);
        return waiting;
    }

private:
    // A constructor that throws runs no destructor: what it made is released here.
    [[noreturn]] void fail(const char* what) {
        release();
        ERR_clear_error();
        throw std::runtime_error(what);
    }
    void release() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(context_);
        ssl_ = nullptr;
        fd_ = -1;
        context_ = nullptr;
    }

    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

inline HttpReply round_trip(std::uint16_t port, std::string_view request) {
    TlsClient client(port);
    client.send(request);
    return client.read_reply();
}

// A POST of one chunk to the upload route; `query` goes after the "?" as written.
inline std::string upload_request(const std::string& session_id, const std::string& query,
                                  const std::optional<std::string>& token, std::string_view body) {
    std::string request = "POST /v1/session/" + session_id + "/file?" + query + " HTTP/1.1\r\nHost: receiver\r\n";
    if (token) request += "x-token: " + *token + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;
    return request;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls until the condition holds or the bound passes. The bound is what a busy machine
// may need, not what the wait should take: it is paid only when the condition never holds.
template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Every byte outside the unreserved set as %XX, for a query value.
inline std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The bytes of a file of `size` bytes that tests upload in pieces.
inline std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return bytes;
}

inline std::uintmax_t length_of(const std::filesystem::path& file) {
    std::error_code error;
    const auto length = std::filesystem::file_size(file, error);
    return error ? 0 : length;
}

// A chunk's head and the first part of its body, sent on a connection that then stays
// open; waits until the receiver has begun to write that body to the file.
inline std::unique_ptr<TlsClient> start_chunk(std::uint16_t port, const std::string& request, std::size_t body_sent,
                                              std::size_t body_size, const std::filesystem::path& file,
                                              std::uintmax_t length_before) {
    auto client = std::make_unique<TlsClient>(port);
    client->send(std::string_view(request).substr(0, request.size() - body_size + body_sent));
    EXPECT_TRUE(wait_for([&] { return length_of(file) > length_before; }))
        << "the body's first blocks reach the file while the rest is awaited";
    return client;
}

// A child process with its standard output and error in files.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out,
                 const std::filesystem::path& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // SIGTERM, then SIGKILL if it has not ended within `bound`; the exit status.
    int stop(std::chrono::milliseconds bound = 5s) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status_ = status;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status_ = status;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// korvelund-receiver in a folder, optionally behind a command prefix such as
// "ip netns exec NAME"; its first payload line is parsed.
class Harness {
public:
    Harness(const std::filesystem::path& work, std::vector<std::string> prefix = {}) : work_(work) {
        std::filesystem::create_directories(work_);
        prefix.push_back(std::string(KORVELUND_BIN_DIR) + "/korvelund-receiver");
        prefix.push_back((work_ / "recv").string());
        process_ = std::make_unique<ChildProcess>(prefix, work_ / "out", work_ / "err");
        std::string line;
        // An instrumented receiver on a busy machine may take many seconds to start.
        const bool started = wait_for(
            [&] {
                std::ifstream in(work_ / "out");
                return static_cast<bool>(std::getline(in, line)) && line.ends_with("}");
            },
            60s);
        if (!started) throw std::runtime_error("the receiver printed no payload: " + console());
        payload_text = line;
        const auto payload = nlohmann::json::parse(line);
        port = payload.at("p").get<std::uint16_t>();
        session_id = payload.at("s").get<std::string>();
    }

    // The token of the latest payload line, as a phone scans the code shown now: the one
    // printed at the start is refused two rotations later, and a test on a busy machine
    // can outlast that.
    std::string token() const {
        std::ifstream in(work_ / "out");
        std::string latest;
        for (std::string line; std::getline(in, line);) {
            if (line.ends_with("}")) latest = line;
        }
        return nlohmann::json::parse(latest).at("t").get<std::string>();
    }

    std::string console() const { return read_file(work_ / "err"); }
    std::string connection_log() const { return read_file(work_ / "recv" / ".connections.log"); }
    std::filesystem::path folder() const { return work_ / "recv"; }
    pid_t pid() const { return process_->pid(); }
    int stop(std::chrono::milliseconds bound = 5s) { return process_->stop(bound); }

    bool console_has(const std::string& text, std::chrono::milliseconds bound = 30s) const {
        return wait_for([&] { return console().find(text) != std::string::npos; }, bound);
    }

    // The session checks its own address once, soon after the start but at a moment of
    // its own: that connection is counted, printed and logged like a phone's, and on a
    // busy machine it can land between any two of a test's. Waits until it has been
    // accepted, has ended and has its log line, so that whatever a test counts afterwards
    // is its own; returns its peer as the console prints it ("ADDRESS:PORT"), or nullopt
    // when it never came. Call it before the test's own first connection: until then the
    // one connection from that address is the check's.
    std::optional<std::string> wait_for_self_check() const {
        const std::chrono::milliseconds bound = 60s;
        const std::string ok = "lan check: ok (";
        if (!console_has(ok, bound)) return std::nullopt;
        const std::string after_ok = console().substr(console().find(ok) + ok.size());
        const std::string address = after_ok.substr(0, after_ok.find(':'));

        const std::string accepted = "подключение от " + address + ":";
        if (!console_has(accepted, bound)) return std::nullopt;
        const std::string after_accepted = console().substr(console().find(accepted) + accepted.size());
        const std::string peer = address + ":" + after_accepted.substr(0, after_accepted.find(' '));

        // It closes without a word, so its handler ends with a line of its own.
        if (!console_has("соединение " + peer + ": ", bound)) return std::nullopt;
        if (!wait_for([&] { return connection_log().find(" " + peer + "\n") != std::string::npos; }, bound)) {
            return std::nullopt;
        }
        return peer;
    }

    std::string payload_text;
    std::uint16_t port = 0;
    std::string session_id;

private:
    std::filesystem::path work_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace korvelund::testing
