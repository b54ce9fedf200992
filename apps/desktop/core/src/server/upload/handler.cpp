#include "server/upload/handler.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/base/crypto.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/turn_lock.hpp"
#include "server/state/receiver_state.hpp"
#include "server/state/tokens.hpp"
#include "server/storage/own_write.hpp"
#include "server/storage/running_digest.hpp"
#include "server/storage/stored_file.hpp"
#include "server/upload/checks.hpp"
#include "server/upload/early_write.hpp"
#include "server/upload/file_names.hpp"
#include "server/upload/turns.hpp"

namespace korvelund {

namespace {

constexpr std::uint64_t max_declared_size = 4294967296ULL;  // 4 GiB, accepted itself
constexpr std::uint64_t stale_after_seconds = 15;
// A name found free can be taken by someone else before the file is created; the search
// then runs again, a few times at most.
constexpr int placement_tries = 8;
// How much of a file the digest reads back before it looks whether the turn is wanted.
constexpr std::uint64_t digest_slice = 4 << 20;

}  // namespace

Authorisation authorise(ReceiverState& state, const std::string& upload_id, const std::string& token) {
    bool current_ok = false;
    bool previous_ok = false;
    bool stale = false;
    {
        std::shared_lock lock(state.tokens_lock);
        const std::uint64_t now = unix_now();
        const TokenState& tokens = state.tokens;
        // now > expires_at + 15, written so that a saturated expires_at cannot overflow
        stale = now > tokens.expires_at && now - tokens.expires_at > stale_after_seconds;
        current_ok = tokens_equal(token, tokens.current);
        previous_ok = !tokens.previous.empty() && tokens_equal(token, tokens.previous) && !stale;
    }
    bool upload_ok = false;
    {
        std::lock_guard lock(state.upload_tokens_lock);
        const auto found = state.upload_tokens.find(upload_id);
        upload_ok = found != state.upload_tokens.end() && tokens_equal(found->second, token);
    }
    return {current_ok || previous_ok || upload_ok, stale};
}

Authorisation authorise_head(const HttpRequest& request, ReceiverState& state) {
    const UploadRoute route = read_upload_route(request, state);
    if (!route.params) return {};
    return authorise(state, route.params->upload_id, route.params->token);
}

std::optional<std::filesystem::path> placed_path(ReceiverState& state, const std::string& upload_id) {
    // A short lock: a placement in progress holds the placement lock, not this one.
    std::lock_guard lock(state.upload_paths_lock);
    const auto found = state.upload_paths.find(upload_id);
    if (found == state.upload_paths.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<RunningDigest> running_digest(ReceiverState& state, const std::string& upload_id) {
    std::lock_guard lock(state.upload_digests_lock);
    auto& slot = state.upload_digests[upload_id];
    if (!slot) slot = std::make_shared<RunningDigest>();
    return slot;
}

UploadRoute read_upload_route(const HttpRequest& request, const ReceiverState& state) {
    const auto refuse = [](std::uint16_t status) { return UploadRoute{std::nullopt, status}; };
    if (request.path != "/v1/session/" + state.session_id + "/file") return refuse(404);

    // The body reaches the handler as the bytes that were sent; a transfer coding would
    // leave its framing in the stored file, so such a request is refused outright.
    if (request.headers.contains("transfer-encoding")) return refuse(400);

    UploadParams params;
    const auto name = query_param(request.query, "name");
    if (!name) return refuse(400);
    const auto size = parse_u64_param(query_param(request.query, "size"));
    if (!size) return refuse(400);
    params.size = *size;
    params.offset = parse_u64_param(query_param(request.query, "offset")).value_or(0);
    if (params.size == 0 || params.size > max_declared_size) return refuse(400);
    auto clean = sanitize_file_name(*name);
    if (!clean) return refuse(400);
    params.clean = std::move(*clean);
    params.upload_id = query_param(request.query, "id").value_or(std::string());
    if (params.upload_id.empty()) params.upload_id = params.clean;
    const auto token_header = request.headers.find("x-token");
    if (token_header != request.headers.end()) params.token = token_header->second;
    return {std::move(params), 0};
}

namespace {

void remember_upload_token(ReceiverState& state, const std::string& upload_id, const std::string& token) {
    std::lock_guard lock(state.upload_tokens_lock);
    state.upload_tokens.insert_or_assign(upload_id, token);
}

// A free name for `clean` in `dir`, created here. Runs on the blocking pool: with
// thousands of files of one name the search asks the file system thousands of times.
std::optional<std::filesystem::path> create_free_name(const std::filesystem::path& dir, const std::string& clean) {
    for (int attempt = 0; attempt < placement_tries; ++attempt) {
        const auto path = unique_target_path(dir, clean);
        if (!path) return std::nullopt;
        switch (StoredFile::create_new(*path)) {
        case CreateOutcome::created:
            return path;
        case CreateOutcome::exists:
            continue;  // taken between the search and the create: search again
        case CreateOutcome::failed:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A new upload id's destination: a free name, created under the placement lock. Only a
// path that this placement itself created is recorded, so two new ids never share a file,
// and no upload is ever pointed at an entry that something else put there, such as a link
// leading out of the folder. The placement lock keeps new ids of one name from racing to
// the same free name; it is waited for here, on the lane, so that new ids waiting for it
// hold none of the blocking pool's threads, which the chunks of uploads already placed,
// the digests and the connection log need. The map's own lock is taken only to record the
// result, after the file exists, so that an id already placed is never held up by a
// search.
asio::awaitable<std::optional<std::filesystem::path>> place_new_upload(std::shared_ptr<ReceiverState> state,
                                                                       std::string upload_id, std::string clean) {
    std::optional<std::filesystem::path> created;
    {
        const TurnLock::Hold placing = co_await state->upload_placement_lock.hold();
        auto search = [dir = state->dir, clean = std::move(clean)] { return create_free_name(dir, clean); };
        auto searching = state->runtime->run_blocking(std::move(search));
        created = co_await std::move(searching);
    }
    if (!created) co_return std::nullopt;
    // The requests of one id take turns, so no other request of this id can have placed
    // it meanwhile.
    std::lock_guard lock(state->upload_paths_lock);
    state->upload_paths.emplace(upload_id, *created);
    co_return created;
}

// A completed upload needs its running digest no more; a later restart of the same id
// makes a new one.
void release_running_digest(ReceiverState& state, const std::string& upload_id) {
    std::lock_guard lock(state.upload_digests_lock);
    state.upload_digests.erase(upload_id);
}

struct ChunkOutcome {
    enum class Kind { failed, conflict, overrun, written, complete };
    Kind kind = Kind::failed;
    std::uint64_t length = 0;  // conflict: the file's length; otherwise offset + chunk length
    std::string digest;        // complete only
};

// Opens, checks the offset, writes the chunk and, when the file reaches its declared
// size, completes the digest. Runs on the blocking pool, in the upload id's turn. The
// first `early` bytes of the body may already be in the file, written while the body
// arrived, after the same offset check.
ChunkOutcome store_chunk(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t size,
                         const RequestBody& body, std::uint64_t early, RunningDigest& digest) {
    using Kind = ChunkOutcome::Kind;
    const std::uint64_t written = offset + body.size();
    {
        auto file = StoredFile::open_read_write(path);
        if (!file) return {};
        OwnWrite change(*file, digest);
        const auto& before = change.before();
        if (!before) return {};
        // Something else changed the file's length since the early write: it is judged as
        // it is now, like any file.
        if (early > 0 && before->size != offset + early) early = 0;
        const std::uint64_t length = before->size;
        if (early == 0 && offset != 0 && offset != length) return {Kind::conflict, length, {}};
        // A chunk that would run past the declared size is refused before anything is
        // truncated or written (what was written early is cut off again), so the file
        // stays as it was. (offset is at most the file's length here, so the sum cannot
        // wrap.)
        if (written > size) {
            if (early > 0) {
                if (!change.set_length(offset)) return {};
                change.finish();
            }
            return {Kind::overrun, written, {}};
        }
        if (early == 0 && offset == 0 && length > 0 && !change.set_length(0)) return {};
        if (!change.write_at(offset + early, body.pieces(early))) return {};
        change.finish();
    }
    if (written != size) return {Kind::written, written, {}};
    auto sha256 = digest.finish(path);
    if (!sha256) return {};
    return {Kind::complete, written, std::move(*sha256)};
}

// Reads the chunk just written back into the running digest while the phone sends its
// next one, a slice at a time, in the upload id's turn. The next request of the upload
// does not wait for all of it: between slices the turn goes to whoever asks for it, and
// the running digest goes on from where it stopped when that request next reads back.
asio::awaitable<void> catch_up_digest(std::unique_ptr<UploadTurn> turn, std::shared_ptr<ReceiverState> state,
                                      std::shared_ptr<RunningDigest> digest, std::filesystem::path path) {
    while (!turn->wanted()) {
        // A slice that fails drops the running digest: the completion then reads the file whole.
        auto slice = [digest, path] { return digest->catch_up_slice(path, digest_slice); };
        auto hashing = state->runtime->run_blocking(std::move(slice));
        if (!co_await std::move(hashing)) break;
    }
    turn.reset();
}

std::string final_name(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    if (name.empty()) return "file";
    return std::string(name.begin(), name.end());
}

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply status_only(std::uint16_t status) { return Reply{status, std::nullopt}; }

}  // namespace

std::optional<std::string> query_param(const std::vector<std::pair<std::string, std::string>>& query,
                                       std::string_view key) {
    for (const auto& [name, value] : query) {
        if (name == key) return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64_param(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at, whatever the first difference, so the time says nothing
    // about how much of a guessed token was right.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::string upload_progress_body(std::uint64_t written) {
    nlohmann::json body = {{"done", false}, {"ok", true}, {"written", written}};
    return dump_compact(body);
}

std::string upload_complete_body(std::string_view name, std::string_view sha256_hex, std::uint64_t written) {
    nlohmann::json body = {{"done", true},
                           {"name", std::string(name)},
                           {"ok", true},
                           {"sha256", std::string(sha256_hex)},
                           {"written", written}};
    return dump_compact(body);
}

std::string offset_conflict_body(std::uint64_t expected) {
    nlohmann::json body = {{"error", "offset"}, {"expected", expected}};
    return dump_compact(body);
}

namespace {

// The request's work from the route on. With an early write, the body is complete and the
// writer stopped; what it wrote stays only if the request gets as far as storing.
asio::awaitable<Reply> handle(const HttpRequest& request, Authorisation verdict, RequestBody body,
                              std::shared_ptr<ReceiverState> state, EarlyWrite* early) {
    // Routes: the ping needs nothing; the upload path carries this session's id.
    if (request.path == "/v1/ping") co_return Reply{200, std::string(ping_reply_body)};
    UploadRoute route = read_upload_route(request, *state);
    if (!route.params) co_return status_only(route.refusal);
    const UploadParams& params = *route.params;
    const std::string& upload_id = params.upload_id;

    // The token was judged when the head came: a body on a slow link may take longer
    // than the token lives, and the phone cannot learn a new one without a new scan.
    if (!verdict.authorised) co_return status_only(verdict.stale ? 403 : 401);

    // From here on the requests of one upload id take turns, so that a restart, a write
    // and a digest of the same file never interleave. An early write that kept its turn
    // hands it over with what it wrote.
    EarlyWrite::Handover handover;
    if (early) handover = early->take_over();
    std::unique_ptr<UploadTurn> turn = std::move(handover.turn);
    if (!turn) {
        turn = std::make_unique<UploadTurn>(*state, upload_id);
        co_await turn->acquire();
    }

    if (params.offset == 0) remember_upload_token(*state, upload_id, params.token);
    // An id already placed finds its file at once; only a new one waits for a placement.
    auto placed = placed_path(*state, upload_id);
    if (!placed) {
        auto placing = place_new_upload(state, upload_id, params.clean);
        placed = co_await std::move(placing);
    }
    if (!placed) co_return status_only(500);
    const std::filesystem::path path = *placed;

    std::shared_ptr<RunningDigest> digest = running_digest(*state, upload_id);
    auto store = [path, offset = params.offset, declared = params.size, early_bytes = handover.written, digest,
                  body = std::move(body)]() mutable -> ChunkOutcome {
        ChunkOutcome result = store_chunk(path, offset, declared, body, early_bytes, *digest);
        body.clear();  // the chunk's blocks go back here, off the worker
        return result;
    };
    // Awaited as a named object: g++ 12 mishandles temporaries inside a co_await expression.
    auto stored = state->runtime->run_blocking(std::move(store));
    const ChunkOutcome outcome = co_await std::move(stored);
    const auto executor = co_await asio::this_coro::executor;

    switch (outcome.kind) {
    case ChunkOutcome::Kind::failed:
        co_return status_only(500);
    case ChunkOutcome::Kind::conflict:
        co_return Reply{409, offset_conflict_body(outcome.length)};
    case ChunkOutcome::Kind::overrun:
        co_return status_only(400);
    case ChunkOutcome::Kind::written:
        asio::co_spawn(executor, catch_up_digest(std::move(turn), std::move(state), std::move(digest), path),
                       asio::detached);
        co_return Reply{200, upload_progress_body(outcome.length)};
    case ChunkOutcome::Kind::complete:
        release_running_digest(*state, upload_id);
        co_return Reply{200, upload_complete_body(final_name(path), outcome.digest, outcome.length)};
    }
    co_return status_only(500);
}

}  // namespace

asio::awaitable<Reply> handle_request(const HttpRequest& request, Authorisation verdict, RequestBody body,
                                      std::shared_ptr<ReceiverState> state) {
    co_return co_await handle(request, verdict, std::move(body), std::move(state), nullptr);
}

asio::awaitable<Reply> handle_request(const HttpRequest& request, Authorisation verdict,
                                      std::shared_ptr<EarlyWrite> early, std::shared_ptr<ReceiverState> state) {
    co_await early->stop();
    co_return co_await handle(request, verdict, early->take_body(), std::move(state), early.get());
}

}  // namespace korvelund
