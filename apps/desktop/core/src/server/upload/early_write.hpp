// A head start for a chunk that continues a file. Once the head has been checked, the
// body goes to the file piece by piece while the rest of it arrives, so that when its last
// byte is in, only the last piece is left to write before the reply. Until the body is
// complete this is a head start and nothing more: when the body fails, or a request that
// is ready asks for the upload's turn, the file is cut back to its former length and the
// turn given back, and the request is then handled as if nothing had been written early.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "server/http/head_parser.hpp"
#include "server/http/request_body.hpp"
#include "server/storage/stored_file.hpp"
#include "server/upload/checks.hpp"

namespace korvelund {

class RunningDigest;
class UploadTurn;
struct ReceiverState;

class EarlyWrite : public std::enable_shared_from_this<EarlyWrite> {
public:
    // A head start for this request, run on `executor` (the connection's, which must be
    // serial), or none when the request cannot have one: it does not continue an upload
    // this session has placed, its token did not pass when the head came (`verdict`), its
    // announced body would end past the declared size, or the body is too short to gain
    // from it.
    static std::shared_ptr<EarlyWrite> start(const HttpRequest& request, const Authorisation& verdict,
                                             std::uint64_t announced, std::shared_ptr<ReceiverState> state,
                                             asio::any_io_executor executor);

    EarlyWrite(std::shared_ptr<ReceiverState> state, asio::any_io_executor executor, std::string upload_id,
               std::uint64_t announced, std::uint64_t offset, std::filesystem::path path,
               std::shared_ptr<RunningDigest> digest);
    EarlyWrite(const EarlyWrite&) = delete;
    EarlyWrite& operator=(const EarlyWrite&) = delete;
    ~EarlyWrite();

    // The body is read into this; `arrived` after each read. True when a new piece is
    // ready for the writer, which runs only when the reading task lets the connection's
    // executor go: the reader should yield then.
    RequestBody& body() { return body_; }
    bool arrived();

    // Once the body is complete: stops writing, waiting for a write in progress.
    asio::awaitable<void> stop();

    // After `stop`: the turn, when the head start still holds it (settled: it no longer
    // gives way), and how many of the body's first bytes are in the file at the chunk's
    // offset. The head start is over then; the body can be taken.
    struct Handover {
        std::unique_ptr<UploadTurn> turn;
        std::uint64_t written = 0;
    };
    Handover take_over();
    RequestBody take_body() { return std::move(body_); }

    // The request ends without taking over: what was written is taken back and the turn
    // given back, in the background. Safe to call more than once, and after `take_over`.
    void abandon();

private:
    static asio::awaitable<void> run(std::shared_ptr<EarlyWrite> self);
    static asio::awaitable<void> take_back(std::shared_ptr<EarlyWrite> self);
    asio::awaitable<void> write_while_arriving();
    asio::awaitable<void> roll_back();
    std::uint64_t ready_bytes() const;
    void wake() { wake_.cancel(); }

    std::shared_ptr<ReceiverState> state_;
    asio::any_io_executor executor_;
    std::string upload_id_;
    std::uint64_t announced_;
    std::uint64_t offset_;
    std::filesystem::path path_;
    std::shared_ptr<RunningDigest> digest_;
    RequestBody body_;

    std::unique_ptr<UploadTurn> turn_;
    std::optional<StoredFile> file_;  // written and read back on the blocking pool, one call at a time
    std::uint64_t written_ = 0;       // bytes after the offset that are in the file
    bool dirty_ = false;              // the file may hold bytes after the offset

    // Touched only on `executor`.
    std::uint64_t announced_ready_ = 0;  // what `arrived` last woke the writer for
    bool stopping_ = false;    // the body is complete
    bool abandoned_ = false;   // the request ends without the head start
    bool giving_way_ = false;  // a ready request asked for the turn
    bool running_ = false;     // the writer holds the turn and has not finished
    bool kept_ = false;        // the writer finished, keeping the turn for the handler
    asio::steady_timer wake_;
    asio::steady_timer finished_;
};

}  // namespace korvelund
