#include "server/upload/early_write.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "server/runtime/runtime.hpp"
#include "server/state/receiver_state.hpp"
#include "server/storage/own_write.hpp"
#include "server/storage/running_digest.hpp"
#include "server/upload/checks.hpp"
#include "server/upload/turns.hpp"

namespace korvelund {

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// The writer takes the body in pieces of this size as they fill, not in whole blocks: when
// the last byte is in, at most one piece is left to write before the reply. Between writes
// the running digest reads back as much at a time, so that a stop never waits long for a
// read in progress either.
constexpr std::uint64_t write_piece = 256 << 10;
static_assert(RequestBody::block_size % write_piece == 0);

enum class PieceWrite { written, disturbed, failed };

}  // namespace

std::shared_ptr<EarlyWrite> EarlyWrite::start(const HttpRequest& request, const Authorisation& verdict,
                                              std::uint64_t announced, std::shared_ptr<ReceiverState> state,
                                              asio::any_io_executor executor) {
    // A body of one block is over too soon to gain from a head start.
    if (announced <= RequestBody::block_size || !verdict.authorised) return nullptr;
    UploadRoute route = read_upload_route(request, *state);
    if (!route.params) return nullptr;
    UploadParams& params = *route.params;
    // A chunk that would overrun the file is refused before anything is written.
    if (params.offset > params.size || announced > params.size - params.offset) return nullptr;
    // Only an upload whose file exists: placing a new one is the handler's, once the body
    // is complete, so that a body that fails leaves no file behind.
    auto path = placed_path(*state, params.upload_id);
    if (!path) return nullptr;
    auto digest = running_digest(*state, params.upload_id);
    auto early = std::make_shared<EarlyWrite>(std::move(state), executor, std::move(params.upload_id), announced,
                                              params.offset, std::move(*path), std::move(digest));
    asio::co_spawn(executor, run(early), asio::detached);
    return early;
}

EarlyWrite::EarlyWrite(std::shared_ptr<ReceiverState> state, asio::any_io_executor executor, std::string upload_id,
                       std::uint64_t announced, std::uint64_t offset, std::filesystem::path path,
                       std::shared_ptr<RunningDigest> digest)
    : state_(std::move(state)),
      executor_(executor),
      upload_id_(std::move(upload_id)),
      announced_(announced),
      offset_(offset),
      path_(std::move(path)),
      digest_(std::move(digest)),
      wake_(executor, asio::steady_timer::time_point::max()),
      finished_(executor, asio::steady_timer::time_point::max()) {}

EarlyWrite::~EarlyWrite() = default;

std::uint64_t EarlyWrite::ready_bytes() const {
    // Whole pieces only, so that a write is never a sliver. Bytes past the announced length,
    // which the last read may bring, are the handler's to judge.
    const std::uint64_t arrived = std::min<std::uint64_t>(body_.size(), announced_);
    return arrived - arrived % write_piece;
}

bool EarlyWrite::arrived() {
    const std::uint64_t ready = ready_bytes();
    if (ready == announced_ready_) return false;
    announced_ready_ = ready;
    wake();
    return true;
}

asio::awaitable<void> EarlyWrite::run(std::shared_ptr<EarlyWrite> self) {
    bool failed = false;
    try {
        co_await self->write_while_arriving();
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        try {
            co_await self->roll_back();
        } catch (const std::exception&) {
            self->turn_.reset();
        }
    }
    self->running_ = false;
    self->finished_.cancel();
}

asio::awaitable<void> EarlyWrite::write_while_arriving() {
    auto self = shared_from_this();
    turn_ = std::make_unique<UploadTurn>(*state_, upload_id_);
    auto give_way = [weak = std::weak_ptr<EarlyWrite>(self), executor = executor_] {
        asio::post(executor, [weak] {
            if (auto early = weak.lock()) {
                early->giving_way_ = true;
                early->wake();
            }
        });
    };
    const bool granted = co_await turn_->acquire_early(std::move(give_way));
    if (!granted || stopping_ || abandoned_ || giving_way_) {
        turn_.reset();
        co_return;
    }
    running_ = true;

    // The chunk must continue the file exactly as it is: anything else (a restart, a wrong
    // offset) is the handler's to answer once the body is complete. A file that is gone is
    // not made again here: a body that never completes creates nothing.
    auto open = [self]() -> bool {
        self->file_ = StoredFile::open_existing(self->path_);
        const auto stamp = self->file_ ? self->file_->stamp() : std::nullopt;
        return stamp && stamp->size == self->offset_;
    };
    auto opening = state_->runtime->run_blocking(std::move(open));
    if (!co_await std::move(opening)) {
        co_await roll_back();  // nothing written: closes the file and gives the turn back
        co_return;
    }

    // Writing comes first; while the next piece is still arriving, the running digest
    // reads back what is in the file, a little at a time, so that little is left to hash
    // after the reply, and a stop never waits long for a read in progress.
    bool hashing_behind = true;
    for (;;) {
        if (giving_way_ || abandoned_) {
            co_await roll_back();
            co_return;
        }
        if (stopping_) break;
        const std::uint64_t ready = ready_bytes();
        if (ready > written_) {
            dirty_ = true;
            auto write = [self, pieces = body_.pieces(written_, ready), at = offset_ + written_]() -> PieceWrite {
                // The file must still end where this writer left it. One that another
                // program cut or grew is no longer this head start's to write or to cut
                // back: the handler judges the chunk against it as it is.
                OwnWrite change(*self->file_, *self->digest_);
                const auto& before = change.before();
                if (!before) return PieceWrite::failed;
                if (before->size != at) return PieceWrite::disturbed;
                if (!change.write_at(at, pieces)) return PieceWrite::failed;
                change.finish();
                return PieceWrite::written;
            };
            auto writing = state_->runtime->run_blocking(std::move(write));
            switch (co_await std::move(writing)) {
            case PieceWrite::written:
                break;
            case PieceWrite::disturbed:
                dirty_ = false;
                written_ = 0;
                file_.reset();
                turn_.reset();
                co_return;
            case PieceWrite::failed:
                co_await roll_back();
                co_return;
            }
            written_ = ready;
            hashing_behind = true;
            continue;
        }
        if (hashing_behind) {
            // A read-back that fails drops the running digest, which then starts over
            // later; the write stands either way.
            auto slice = [self] { return self->digest_->catch_up_slice(*self->file_, write_piece); };
            auto hashing = state_->runtime->run_blocking(std::move(slice));
            hashing_behind = co_await std::move(hashing);
            continue;
        }
        co_await wake_.async_wait(as_result);
    }
    kept_ = true;
}

asio::awaitable<void> EarlyWrite::roll_back() {
    if (dirty_ && file_) {
        auto self = shared_from_this();
        auto cut = [self]() -> bool {
            // Only a file that still holds what this writer wrote is cut back; one that
            // another program has cut shorter in the meantime stays as that program left it.
            OwnWrite change(*self->file_, *self->digest_);
            const auto& before = change.before();
            if (!before || before->size < self->offset_ + self->written_) return false;
            // The bytes before the offset were never touched: a running digest of them
            // holds for the file as it is now; one that went past the offset starts over.
            if (!change.set_length(self->offset_)) return false;
            change.finish();
            return true;
        };
        auto cutting = state_->runtime->run_blocking(std::move(cut));
        co_await std::move(cutting);
    }
    dirty_ = false;
    written_ = 0;
    file_.reset();
    turn_.reset();
}

asio::awaitable<void> EarlyWrite::take_back(std::shared_ptr<EarlyWrite> self) { co_await self->roll_back(); }

asio::awaitable<void> EarlyWrite::stop() {
    stopping_ = true;
    wake();
    while (running_) co_await finished_.async_wait(as_result);
}

EarlyWrite::Handover EarlyWrite::take_over() {
    Handover handover;
    if (kept_) {
        kept_ = false;
        turn_->settle();
        handover.turn = std::move(turn_);
        handover.written = written_;
        dirty_ = false;
        file_.reset();
    }
    return handover;
}

void EarlyWrite::abandon() {
    if (abandoned_) return;
    abandoned_ = true;
    if (running_) {
        wake();  // the writer takes back what it wrote
    } else if (kept_) {
        kept_ = false;
        asio::co_spawn(executor_, take_back(shared_from_this()), asio::detached);
    }
    // Still waiting for the turn: the writer gives it back as soon as it comes.
}

}  // namespace korvelund
