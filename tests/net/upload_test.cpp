// Uploads through real TLS on loopback against a session started in this process:
// routing, parameters, the token rules, offsets, restarts, digests and concurrency.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../scratch_folder.hpp"
#include "server/base/crypto.hpp"
#include "server/runtime/turn_lock.hpp"
#include "server/session/payload.hpp"
#include "server/session/session.hpp"
#include "server/tls/policy.hpp"
#include "upload_client.hpp"

namespace korvelund {
namespace {

using namespace korvelund::testing;
using nlohmann::json;

std::string digest_of(std::string_view bytes) { return to_hex(sha256(as_bytes(bytes))); }

class Upload : public ::testing::Test {
protected:
    explicit Upload(std::size_t lanes = 0, std::size_t blocking_threads = 0) : runtime_(lanes, blocking_threads) {}

    void SetUp() override {
        install_tls_policy();
        dir_ = std::filesystem::temp_directory_path() / ("korvelund-upload-" + new_token().substr(0, 8));
        start();
    }
    void TearDown() override {
        session_.reset();
        testing::remove_folder_tree(dir_);
    }

    void start() {
        auto started = block_on(runtime_, start_receiver(runtime_, dir_));
        if (!started) throw std::runtime_error(started.error());
        session_.emplace(std::move(*started));
        port_ = session_->state().port;
        token_ = session_->state().read_tokens().current;
    }

    // A session of its own whose token rotates every second.
    void restart_rotating_every_second() {
        session_.reset();
        ::setenv("VORNA_ROTATE_SECS", "1", 1);
        start();
        ::unsetenv("VORNA_ROTATE_SECS");
    }

    ReceiverState& state() { return *session_->shared_state(); }

    HttpReply send(const std::string& query, std::string_view body, std::optional<std::string> token) {
        return round_trip(port_, upload_request(state().session_id, query, token, body));
    }
    // With the token the code shows now, as a phone scans it: a test on a busy machine can
    // outlast the one it started with.
    HttpReply send(const std::string& query, std::string_view body) {
        return send(query, body, state().read_tokens().current);
    }

    Runtime runtime_;
    std::filesystem::path dir_;
    std::optional<ReceiverSession> session_;
    std::uint16_t port_ = 0;
    std::string token_;
};

TEST_F(Upload, OneChunkCompletesWithTheDigestOfTheFile) {
    const std::string content = "hello, receiver";
    const HttpReply reply = send("name=note.txt&size=15", content);
    const std::string body =
        R"({"done":true,"name":"note.txt","ok":true,"sha256":")" + digest_of(content) + R"(","written":15})";
    EXPECT_EQ(reply.raw, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(read_file(dir_ / "note.txt"), content);
}

TEST_F(Upload, ManyChunksThroughTheSenderAndThroughCurl) {
    std::string content;
    for (int i = 0; i < 5000; ++i) content += std::to_string(i * 7919 % 1000) + ",";
    const auto source = dir_ / "source.csv";
    std::ofstream(source, std::ios::binary) << content;
    const auto payload = dir_ / "payload.json";
    std::ofstream(payload) << build_qr_payload(*session_) << "\n";

    const std::string sender = std::string(KORVELUND_BIN_DIR) + "/korvelund-send";
    const int status = std::system((sender + " --chunk 1000 --id by-sender " + payload.string() + " " +
                                    source.string() + " >/dev/null")
                                       .c_str());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(dir_ / "source (1).csv"), content);

    // curl, as an independent client: two chunks; no Expect, since no interim reply comes.
    const std::string base = "https://127.0.0.1:" + std::to_string(port_) + "/v1/session/" + state().session_id +
                             "/file?name=curl.csv&size=" + std::to_string(content.size()) + "&id=by-curl";
    std::ofstream(dir_ / "part1", std::ios::binary) << content.substr(0, 10000);
    std::ofstream(dir_ / "part2", std::ios::binary) << content.substr(10000);
    const std::string curl = "curl --insecure -sS --max-time 20 -H 'Expect:' -H 'x-token: " + token_ + "' ";
    const auto first = json::parse(run_command(curl + "--data-binary @" + (dir_ / "part1").string() + " '" + base +
                                               "&offset=0'"));
    EXPECT_EQ(first, json::parse(R"({"done":false,"ok":true,"written":10000})"));
    const auto second = json::parse(run_command(curl + "--data-binary @" + (dir_ / "part2").string() + " '" +
                                                base + "&offset=10000'"));
    EXPECT_EQ(second.at("sha256"), digest_of(content));
    EXPECT_EQ(second.at("name"), "curl.csv");
    EXPECT_EQ(read_file(dir_ / "curl.csv"), content);
}

TEST_F(Upload, OffsetsAppendConflictRestartAndOverrun) {
    // A new id whose first chunk is not at 0 creates an empty file and learns where to start.
    EXPECT_EQ(send("name=a.bin&size=30&offset=100", "late").body, R"({"error":"offset","expected":0})");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "a.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "a.bin"), 0u);

    EXPECT_EQ(send("name=a.bin&size=30&offset=0", "0123456789").body, R"({"done":false,"ok":true,"written":10})");
    const HttpReply conflict = send("name=a.bin&size=30&offset=5", "xxxxx");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"error":"offset","expected":10})");
    EXPECT_EQ(read_file(dir_ / "a.bin"), "0123456789") << "a refused chunk leaves the file as it was";
    // "%2B" arrives as "+": offset +10 appends.
    EXPECT_EQ(send("name=a.bin&size=30&offset=%2B10", "abcdefghij").body,
              R"({"done":false,"ok":true,"written":20})");
    const HttpReply done = send("name=a.bin&size=30&offset=20", "ABCDEFGHIJ");
    EXPECT_EQ(json::parse(done.body).at("sha256"), digest_of("0123456789abcdefghijABCDEFGHIJ"));

    // An empty chunk at the end completes the file again.
    const HttpReply again = send("name=a.bin&size=30&offset=30", "");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body).at("sha256"), digest_of("0123456789abcdefghijABCDEFGHIJ"));

    // A chunk that would run past the declared size is answered 400 and leaves the file as
    // it was, whether it would append or restart the file.
    EXPECT_EQ(send("name=a.bin&size=30&offset=30", "++").status, 400);
    EXPECT_EQ(send("name=a.bin&size=30&offset=0", std::string(31, 'x')).status, 400);
    EXPECT_EQ(read_file(dir_ / "a.bin"), "0123456789abcdefghijABCDEFGHIJ");

    // Offsets that are not numbers count as 0 and start the file anew.
    for (const char* offset : {"0", "abc", "-1", "", "+5"}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(send(std::string("name=a.bin&size=30&offset=") + offset, "restart").body,
                  R"({"done":false,"ok":true,"written":7})");
        EXPECT_EQ(read_file(dir_ / "a.bin"), "restart");
    }
}

TEST_F(Upload, TheDigestIsOfTheFileAsItIsOnDisk) {
    // The digest is carried from chunk to chunk; a file changed by someone else in between
    // must still be reported as it is, not as it was sent.
    EXPECT_EQ(send("name=edited.txt&size=30&id=e", "0123456789").status, 200);
    EXPECT_EQ(send("name=edited.txt&size=30&id=e&offset=10", "abcdefghij").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the file clock's resolution
    {
        std::fstream file(dir_ / "edited.txt", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(3);
        file.write("!", 1);
    }
    const HttpReply done = send("name=edited.txt&size=30&id=e&offset=20", "ABCDEFGHIJ");
    ASSERT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(json::parse(done.body).at("sha256"), digest_of("012!456789abcdefghijABCDEFGHIJ"));

    // A restart after completion starts the digest anew.
    EXPECT_EQ(send("name=edited.txt&size=4&id=e", "wxyz").status, 200);
    const HttpReply again = send("name=edited.txt&size=8&id=e&offset=4", "1234");
    EXPECT_EQ(json::parse(again.body).at("sha256"), digest_of("wxyz1234"));
}

TEST_F(Upload, NamesAndIdsChooseTheStoredFile) {
    std::ofstream(dir_ / "photo.jpg") << "already here";
    const auto complete_name = [&](const std::string& query, std::string_view body) {
        const HttpReply reply = send(query, body);
        return reply.status == 200 ? json::parse(reply.body).value("name", "") : reply.raw;
    };
    EXPECT_EQ(complete_name("name=photo.jpg&size=3", "one"), "photo (1).jpg");
    // The same name without an id is the same upload: its restart overwrites the file.
    EXPECT_EQ(complete_name("name=dir%2Fphoto.jpg&size=3", "two"), "photo (1).jpg");
    EXPECT_EQ(read_file(dir_ / "photo (1).jpg"), "two");
    // Other ids get other files; an id keeps its file whatever name later chunks carry.
    EXPECT_EQ(complete_name("name=photo.jpg&size=5&id=x", "three"), "photo (2).jpg");
    EXPECT_EQ(complete_name("name=other.txt&size=4&id=x", "four"), "photo (2).jpg");
    EXPECT_EQ(read_file(dir_ / "photo.jpg"), "already here");
}

TEST_F(Upload, RoutesAndParametersThatAreRefused) {
    const std::string sid = state().session_id;
    struct Case {
        std::string target;
        int status;
    };
    std::string upper = sid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string route = "/v1/session/" + sid + "/file";
    const Case cases[] = {
        {"/v1/session/0000000000000000/file?name=a&size=1", 404},
        {route + "/?name=a&size=1", 404},
        {"/v1/session/" + upper + "/file?name=a&size=1", upper == sid ? 200 : 404},
        {"/v1/session/" + sid + "/%66ile?name=a&size=1", 404},
        {"/v1/ping/", 404},
        {"/", 404},
        {route + "?size=1", 400},
        {route + "?name=a", 400},
        {route + "?name=a&size=abc", 400},
        {route + "?name=a&size=0", 400},
        {route + "?name=a&size=4294967297", 400},
        {route + "?name=a&size=18446744073709551616", 400},
        {route + "?name=a&size=+1", 400},  // "+" arrives as a space
        {route + "?name=dir%2F&size=1", 400},
        {route + "?name=..&size=1", 400},
        {route + "?name=%20%09&size=1", 400},
        {route + "?name=a&size=4294967296", 200},
        {route + "?name=b&size=%2B2", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply =
            round_trip(port_, "POST " + c.target + " HTTP/1.1\r\nx-token: " + token_ + "\r\nContent-Length: 1\r\n\r\nz");
        EXPECT_EQ(reply.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(reply.body, R"({"error":"request failed"})");
        }
    }
}

TEST_F(Upload, PingAnswersAnyMethodWithoutAToken) {
    for (const char* request : {"GET /v1/ping HTTP/1.1\r\n\r\n", "POST /v1/ping?x=1 HTTP/1.0\r\n\r\n",
                                "DELETE /v1/ping HTTP/1.1\r\nx-token: wrong\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(round_trip(port_, request).raw,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                  "Connection: close\r\n\r\n{\"ok\":true}");
    }
    // A GET to the upload route is an empty chunk.
    const HttpReply get = round_trip(port_, "GET /v1/session/" + state().session_id +
                                              "/file?name=g.txt&size=10 HTTP/1.1\r\nx-token: " + token_ + "\r\n\r\n");
    EXPECT_EQ(get.body, R"({"done":false,"ok":true,"written":0})");
}

TEST_F(Upload, TokensStoredForAnUploadOutliveRotation) {
    restart_rotating_every_second();
    const std::string first = token_;

    EXPECT_EQ(send("name=long.bin&size=6&id=kept", "abc", first).status, 200);
    // Wait until two rotations have pushed the first token out of the token state.
    ASSERT_TRUE(wait_for([&] {
        const TokenState tokens = state().read_tokens();
        return !tokens.previous.empty() && tokens.previous != first && tokens.current != first;
    }));
    EXPECT_EQ(send("name=long.bin&size=6&id=kept&offset=3", "def", first).status, 200);
    EXPECT_EQ(read_file(dir_ / "long.bin"), "abcdef");
    EXPECT_EQ(send("name=other.bin&size=6&id=fresh", "abc", first).status, 401);
    EXPECT_EQ(send("name=other.bin&size=6&id=fresh", "abc", std::nullopt).status, 401);
    EXPECT_EQ(send("name=other.bin&size=6&id=fresh", "abc", "").status, 401);

    // The previous token is still good for a new upload while the rotation is on time. A
    // rotation can come between reading the token and the request's head (a second is not
    // long on a busy machine), and would push it out: only a request that no rotation
    // overtook says something, so one is tried until one is not overtaken.
    std::optional<int> status;
    for (int attempt = 0; attempt < 10 && !status; ++attempt) {
        const TokenState before = state().read_tokens();
        const int answered = send("name=prev.bin&size=6&id=prev" + std::to_string(attempt), "abc", before.previous).status;
        if (state().read_tokens().current == before.current) status = answered;
    }
    ASSERT_TRUE(status) << "every request was overtaken by a rotation";
    EXPECT_EQ(*status, 200);
}

TEST_F(Upload, TheTokenIsJudgedWhenTheHeadArrivesHoweverLongTheBodyTakes) {
    restart_rotating_every_second();
    const std::string first = token_;
    const auto first_is_gone = [&] {
        const TokenState tokens = state().read_tokens();
        return !tokens.previous.empty() && tokens.previous != first && tokens.current != first;
    };
    const auto begin = [&](const std::string& query, const std::string& body) {
        const std::string request = upload_request(state().session_id, query, first, body);
        auto client = std::make_unique<TlsClient>(port_);
        client->send(std::string_view(request).substr(0, request.size() - 1));
        return client;
    };

    // A first chunk on a slow link: its head came with the current token, and its body
    // is still arriving when two rotations have put that token out of the token state.
    auto slow = begin("name=slow.txt&size=10&id=slow", "slow chunk");
    ASSERT_TRUE(wait_for(first_is_gone));
    // Its token was already gone when this head came: however quick its body, it is refused.
    auto late = begin("name=late.txt&size=10&id=late", "late chunk");

    slow->send("k");
    const HttpReply stored = slow->read_reply();
    EXPECT_EQ(stored.status, 200) << stored.raw;
    EXPECT_EQ(read_file(dir_ / "slow.txt"), "slow chunk");
    late->send("k");
    EXPECT_EQ(late->read_reply().status, 401);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "late.txt"));
}

TEST_F(Upload, StaleTokensAreForbiddenButTheCurrentOneIsNot) {
    EXPECT_EQ(send("name=kept.bin&size=6&id=kept", "abc", token_).status, 200);
    {
        // As if the rotation had stalled 20 s ago.
        std::unique_lock lock(state().tokens_lock);
        state().tokens.previous = "0123456789abcdef0123456789abcdef";
        state().tokens.expires_at = unix_now() - 20;
    }
    EXPECT_EQ(send("name=s.bin&size=6", "abc", "0123456789abcdef0123456789abcdef").status, 403);
    EXPECT_EQ(send("name=s.bin&size=6", "abc", "wrong").status, 403);
    EXPECT_EQ(send("name=s.bin&size=6", "abc", std::nullopt).status, 403);
    EXPECT_EQ(send("name=s.bin&size=6", "abc", token_).status, 200);
    // The token stored for an upload id needs no time check either.
    EXPECT_EQ(send("name=kept.bin&size=6&id=kept&offset=3", "def", token_).status, 200);
    EXPECT_EQ(send("name=s.bin&size=6&offset=3", "def", token_).status, 200);
}

TEST_F(Upload, FileOperationsThatFailAnswer500) {
    std::filesystem::remove_all(dir_);
    const HttpReply gone = send("name=gone.txt&size=3", "abc");
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.body, R"({"error":"request failed"})");
}

TEST_F(Upload, LongNamesInAnyScriptAreStoredEvenWhenTaken) {
    // Each is longer than a Linux file name may be; sent twice, under two ids, each file is
    // stored whole under a name that fits, the second one numbered.
    const auto repeat = [](std::string_view text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    const std::string names[] = {repeat("\xD1\x8F", 126) + ".txt", repeat("\xF0\x9F\x98\x80", 64),
                                 repeat("\xE6\x96\x87", 86), repeat("x", 250) + ".txt"};
    for (const std::string& name : names) {
        std::set<std::string> stored;
        for (const char* id : {"first", "second"}) {
            const std::string content = name.substr(0, 20) + id;
            const std::string query = "name=" + percent_encode(name) + "&size=" + std::to_string(content.size()) +
                                      "&id=" + id + std::to_string(name.size());
            const HttpReply reply = send(query, content);
            ASSERT_EQ(reply.status, 200) << name.size() << " bytes, " << id;
            const json body = json::parse(reply.body);
            EXPECT_EQ(body.at("sha256"), digest_of(content));
            const std::string stored_name = body.at("name");
            EXPECT_LE(stored_name.size(), 255u);
            EXPECT_EQ(read_file(dir_ / std::filesystem::path(std::u8string(stored_name.begin(), stored_name.end()))),
                      content);
            stored.insert(stored_name);
        }
        EXPECT_EQ(stored.size(), 2u) << "two files, two names";
    }
}

class UploadOnOneLane : public Upload {
protected:
    UploadOnOneLane() : Upload(1) {}
};

TEST_F(UploadOnOneLane, APlacementInProgressHoldsUpNoOtherConnection) {
    // While a new upload waits for its placement (here: the placement lock is held, as a
    // long search of a crowded folder holds it), the one lane goes on serving others.
    TurnLock::Hold placing = block_on(runtime_, state().upload_placement_lock.hold());
    auto upload = std::async(std::launch::async, [&] { return send("name=held.txt&size=4&id=held", "held"); });
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        if (round_trip(port_, "GET /v1/ping HTTP/1.1\r\n\r\n").status == 200) ++answered;
    }
    EXPECT_EQ(answered, 5) << "pings answered while a placement waits";
    EXPECT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the placement waited";
    placing.release();
    EXPECT_EQ(upload.get().status, 200);
}

// A blocking pool of a known size, to have more placements wait than it has threads.
class UploadOnAFewBlockingThreads : public Upload {
protected:
    static constexpr std::size_t blocking_threads = 4;
    UploadOnAFewBlockingThreads() : Upload(0, blocking_threads) {}
};

TEST_F(UploadOnAFewBlockingThreads, AnUploadAlreadyPlacedGoesOnWhileNewOnesWaitForTheirPlacement) {
    // A small chunk and one long enough to be written while it arrives.
    const std::string rest = patterned(3 << 20);
    const std::string size = std::to_string(4 + 4 + rest.size());
    ASSERT_EQ(send("name=placed.bin&size=" + size + "&id=placed", "1234").status, 200);

    // As while other phones' new uploads search a crowded folder for a free name: one
    // search holds the placement, and more new ids wait for it than the pool has threads.
    // (Declared first, so that a failed assertion gives the placement back before it
    // waits for the uploads.)
    std::vector<std::future<HttpReply>> waiting;
    TurnLock::Hold placing = block_on(runtime_, state().upload_placement_lock.hold());
    constexpr std::size_t waiting_uploads = blocking_threads + 1;
    for (std::size_t i = 0; i < waiting_uploads; ++i) {
        waiting.push_back(std::async(std::launch::async, [this, i] {
            return send("name=new.txt&size=4&id=new" + std::to_string(i), "new!");
        }));
    }
    ASSERT_TRUE(wait_for([&] { return state().upload_placement_lock.waiting() == waiting_uploads; }, 20s))
        << "every new upload waits for the placement, and none holds a thread for it";
    const struct {
        std::string offset;
        std::string body;
    } chunks[] = {{"4", "5678"}, {"8", rest}};
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(chunk.offset);
        auto going_on = std::async(std::launch::async, [&] {
            return send("name=placed.bin&size=" + size + "&id=placed&offset=" + chunk.offset, chunk.body);
        });
        ASSERT_EQ(going_on.wait_for(20s), std::future_status::ready) << "the chunk waited for the placements";
        EXPECT_EQ(going_on.get().status, 200);
    }
    EXPECT_EQ(read_file(dir_ / "placed.bin"), "12345678" + rest);
    for (auto& upload : waiting) {
        EXPECT_EQ(upload.wait_for(0s), std::future_status::timeout) << "the new uploads wait for their placement";
    }
    placing.release();
    std::set<std::string> names;
    for (auto& upload : waiting) {
        const HttpReply reply = upload.get();
        ASSERT_EQ(reply.status, 200) << reply.raw;
        names.insert(json::parse(reply.body).at("name").get<std::string>());
    }
    EXPECT_EQ(names.size(), waiting_uploads) << "each new upload has a file of its own";
}

TEST_F(Upload, ConcurrentNewIdsNeverShareAFile) {
    constexpr int uploads = 8;
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < uploads; ++i) {
        replies.push_back(std::async(std::launch::async, [this, i] {
            const std::string body(4096, static_cast<char>('a' + i));
            return send("name=same.txt&size=4096&id=u" + std::to_string(i), body);
        }));
    }
    std::set<std::string> names;
    for (int i = 0; i < uploads; ++i) {
        const HttpReply reply = replies[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(reply.status, 200) << reply.raw;
        const std::string name = json::parse(reply.body).at("name");
        names.insert(name);
        EXPECT_EQ(read_file(dir_ / name), std::string(4096, static_cast<char>('a' + i))) << name;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(uploads));
}

TEST_F(Upload, RequestsOfOneIdTakeTurns) {
    // Every request restarts the same upload and completes it: each digest must be that
    // of its own chunk, which holds only if no other restart cuts in before it is read.
    constexpr int uploads = 8;
    constexpr std::size_t size = 2 << 20;
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < uploads; ++i) {
        replies.push_back(std::async(std::launch::async, [this, i] {
            return send("name=turns.bin&size=" + std::to_string(size) + "&id=one",
                        std::string(size, static_cast<char>('a' + i)));
        }));
    }
    for (int i = 0; i < uploads; ++i) {
        const HttpReply reply = replies[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(json::parse(reply.body).at("sha256"), digest_of(std::string(size, static_cast<char>('a' + i))));
    }
}


TEST_F(Upload, LargeChunksOneAfterAnotherKeepTheDigestOfTheFile) {
    // Each chunk is written and hashed while it arrives, and the hashing of one chunk
    // gives way to the next: the reported digest must still be that of the whole file.
    // The chunk length is odd, so that neither a chunk's start nor its end falls on a
    // boundary of the pieces the receiver writes.
    constexpr std::size_t mib = 1 << 20;
    constexpr std::size_t chunk = 9 * mib + 4099;
    const std::string file = patterned(30 * mib);
    const std::string query = "name=large.bin&size=" + std::to_string(file.size()) + "&id=l";
    HttpReply reply;
    for (std::size_t at = 0; at < file.size(); at += chunk) {
        reply = send(query + "&offset=" + std::to_string(at), std::string_view(file).substr(at, chunk));
        ASSERT_EQ(reply.status, 200) << reply.raw;
    }
    EXPECT_EQ(json::parse(reply.body).at("sha256"), digest_of(file));
    EXPECT_EQ(read_file(dir_ / "large.bin"), file);
}

TEST_F(Upload, AChunkThatFailsHalfwayLeavesTheFileAsItWas) {
    constexpr std::size_t mib = 1 << 20;
    const std::string file = patterned(9 * mib);
    const std::string query = "name=halfway.bin&size=" + std::to_string(file.size()) + "&id=h";
    ASSERT_EQ(send(query, file.substr(0, mib)).status, 200);
    const std::string chunk = file.substr(mib, 4 * mib);
    const std::string request =
        upload_request(state().session_id, query + "&offset=" + std::to_string(mib), token_, chunk);

    // A connection lost without a word leaves no trace; one ended in order is a short
    // chunk, stored as it came.
    struct Case {
        const char* how;
        void (TlsClient::*end)();
        int status;
        std::size_t length_after;
    };
    const Case cases[] = {
        {"dropped", &TlsClient::drop, 0, mib},
        {"ended in order", &TlsClient::close_notify, 200, 4 * mib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto client = start_chunk(port_, request, 3 * mib, chunk.size(), dir_ / "halfway.bin", mib);
        (client.get()->*c.end)();
        EXPECT_EQ(client->read_reply().status, c.status);
        // The next chunk of the upload waits for whatever the failed one left to undo.
        const std::size_t at = c.length_after;
        const HttpReply next = send(query + "&offset=" + std::to_string(at), file.substr(at, 4 * mib));
        ASSERT_EQ(next.status, 200) << next.raw;
        EXPECT_EQ(json::parse(next.body).at("written"), at + 4 * mib);
        EXPECT_EQ(read_file(dir_ / "halfway.bin"), file.substr(0, at + 4 * mib));
        ASSERT_EQ(send(query, file.substr(0, mib)).status, 200) << "restarted for the next case";
    }
    const HttpReply done = send(query + "&offset=" + std::to_string(mib), file.substr(mib));
    ASSERT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(json::parse(done.body).at("sha256"), digest_of(file));
}

TEST_F(Upload, AStalledChunkDoesNotHoldUpItsRetry) {
    constexpr std::size_t mib = 1 << 20;
    const std::string file = patterned(5 * mib);
    const std::string query = "name=stalled.bin&size=" + std::to_string(file.size()) + "&id=s";
    ASSERT_EQ(send(query, file.substr(0, mib)).status, 200);
    const std::string next_query = query + "&offset=" + std::to_string(mib);
    const std::string chunk = file.substr(mib);
    const std::string request = upload_request(state().session_id, next_query, token_, chunk);

    // The phone's link stalls halfway through the chunk; it sends the chunk again on a new
    // connection, which is answered at once (well within the 20 s the client waits).
    auto stalled = start_chunk(port_, request, 2 * mib, chunk.size(), dir_ / "stalled.bin", mib);
    const HttpReply retry = send(next_query, chunk);
    ASSERT_EQ(retry.status, 200) << retry.raw;
    EXPECT_EQ(json::parse(retry.body).at("sha256"), digest_of(file));

    // The stalled connection comes back to life and finishes its body: by now the file
    // has moved on, and it is told so.
    ASSERT_TRUE(stalled->send(std::string_view(request).substr(request.size() - 2 * mib)));
    const HttpReply late = stalled->read_reply();
    EXPECT_EQ(late.status, 409) << late.raw;
    EXPECT_EQ(json::parse(late.body).at("expected"), file.size());
    EXPECT_EQ(read_file(dir_ / "stalled.bin"), file);
}

}  // namespace
}  // namespace korvelund
