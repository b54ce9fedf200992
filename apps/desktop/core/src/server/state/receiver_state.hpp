// What a running receiver session is made of, shared by the session and its tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/runtime/open_count.hpp"
#include "server/runtime/turn_lock.hpp"
#include "server/state/tokens.hpp"

namespace korvelund {

class Runtime;
class RunningDigest;

inline constexpr std::chrono::milliseconds default_idle_limit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds default_head_time_limit = std::chrono::seconds(60);

// How long a connection may take; only tests pass other values.
struct ConnectionLimits {
    // A peer that sends nothing for this long, in the handshake, the head or the body, is
    // let go; one that keeps sending, however slowly, is not.
    std::chrono::milliseconds idle = default_idle_limit;
    // The handshake and the head together, from the accept, however steadily they drip in,
    // as a web server bounds a request's header. The body has no such bound: a phone on a
    // poor link may take as long as it keeps sending.
    std::chrono::milliseconds head = default_head_time_limit;
};

struct ReceiverState {
    std::filesystem::path dir;
    std::string session_id;              // 16 lower-case hexadecimal characters
    std::string fingerprint;             // SHA-256 of the certificate's DER, 64 hex characters
    std::vector<std::string> addresses;  // private IPv4 addresses, never empty

    // Written only by the rotation task; the payload, the countdown and the upload check read.
    mutable std::shared_mutex tokens_lock;
    TokenState tokens;

    // Upload id to destination path, and upload id to the token of its latest restart.
    // Each lock is taken alone, never nested, never across a wait, and never across
    // file-system work: a lane may take them.
    std::mutex upload_paths_lock;
    std::unordered_map<std::string, std::filesystem::path> upload_paths;
    // Held by a new upload id through its free-name search and create, so that new ids
    // of one name do not race each other to the same free name. It is awaited on the
    // lanes, where a wait holds no thread; only the search itself goes to the blocking
    // pool. An id already placed never takes it.
    TurnLock upload_placement_lock;
    std::mutex upload_tokens_lock;
    std::unordered_map<std::string, std::string> upload_tokens;

    // Upload id to the running SHA-256 of its file, used only in that upload id's turn.
    std::mutex upload_digests_lock;
    std::unordered_map<std::string, std::shared_ptr<RunningDigest>> upload_digests;

    std::atomic<std::uint64_t> connections{0};  // admitted since the start
    OpenCount open_connections;
    std::uint16_t port = 0;

    // Set before the session's tasks start.
    ConnectionLimits limits;

    // The runtime the session's tasks run on; it outlives every session.
    Runtime* runtime = nullptr;

    TokenState read_tokens() const {
        std::shared_lock lock(tokens_lock);
        return tokens;
    }
};

struct SessionInfo {
    std::string session_id;
    std::string fingerprint;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
};

}  // namespace korvelund
