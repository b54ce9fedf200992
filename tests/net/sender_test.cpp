// korvelund-send as a newcomer meets it: whatever PAYLOAD it is given, a plain sentence
// on what is wrong (never a parser's own words), and a refused token named as such.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "../scratch_folder.hpp"
#include "server/session/payload.hpp"
#include "server/session/session.hpp"
#include "server/tls/policy.hpp"
#include "upload_client.hpp"

namespace korvelund {
namespace {

using namespace korvelund::testing;

// One run of korvelund-send: `status` is the number the shell echoed inside the trailing "<…>"
// marker, and `output` is everything printed before that marker.
struct Outcome {
    int status = 0;
    std::string output;  // standard output and standard error together
};

class Sender : public ::testing::Test {
protected:
    // Each test gets the TLS policy, a "drop" folder for the receiver, and note.txt, which is the
    // file every send() call passes to the sender.
    void SetUp() override {
        install_tls_policy();
        std::filesystem::create_directories(scratch_.path() / "drop");
        file_ = scratch_.path() / "note.txt";
        std::ofstream(file_) << "hello, receiver";
    }

    // The receiver runs in this process; VORNA_ROTATE_SECS is read at its start.
    void start(const char* rotate_secs = nullptr) {
        // The variable is set only for this start and removed right after it, so a later start in
        // the same process gets the default period.
        if (rotate_secs) ::setenv("VORNA_ROTATE_SECS", rotate_secs, 1);
        auto started = block_on(runtime_, start_receiver(runtime_, scratch_.path() / "drop"));
        ::unsetenv("VORNA_ROTATE_SECS");
        ASSERT_TRUE(started) << started.error();
        session_.emplace(std::move(*started));
    }

    // Valid only after start() has put a session in session_.
    ReceiverState& state() { return *session_->shared_state(); }

    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = scratch_.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The sender's standard error is merged into standard output, and its exit status is echoed
    // last as "<N>". For example, "error: x is empty\n<1>\n" gives status 1 and output "error: x
    // is empty\n". rfind takes the last '<', so a '<' earlier in the sender's own text does no
    // harm.
    Outcome send(const std::string& payload) {
        const std::string sender = std::string(KORVELUND_BIN_DIR) + "/korvelund-send";
        const std::string output =
            run_command(sender + " '" + payload + "' " + file_.string() + " 2>&1; echo \"<$?>\"");
        const auto mark = output.rfind('<');
        return {std::atoi(output.c_str() + mark + 1), output.substr(0, mark)};
    }

    // Members are destroyed in reverse order, so session_ ends before the runtime it was started
    // on.
    Runtime runtime_;
    ScratchFolder scratch_{"sender"};
    std::filesystem::path file_;
    std::optional<ReceiverSession> session_;
};

TEST_F(Sender, APayloadThatIsNotTheCodeIsNamedPlainly) {
    // A complete payload; only its first 30 characters are used, for the cut-off case.
    const std::string good = R"({"e":1,"h":["127.0.0.1"],"k":"ab","p":40155,"s":"cd","t":"ef","v":1})";
    const struct {
        std::string payload;  // as given, or the name of a file written with `content`
        std::optional<std::string> content;
        std::string says;
    } cases[] = {
        {"missing.json", std::nullopt, "cannot read the payload file"},
        {"empty.json", "", "is empty"},
        {"text.json", "not a code\n", "is not JSON text of an object"},
        {"list.json", "[1,2]", "is not JSON text of an object"},
        {R"({"h":["127.0.0.1"],"p":"40155","k":"ab","s":"cd","t":"ef"})", std::nullopt, R"(lacks "p")"},
        {R"({"h":[],"p":40155,"k":"ab","s":"cd","t":"ef"})", std::nullopt, R"(lacks "h")"},
        {R"({"h":["127.0.0.1"],"p":70000,"k":"ab","s":"cd","t":"ef"})", std::nullopt, R"(lacks "p")"},
        {R"({"h":["127.0.0.1"],"p":40155,"k":"ab","s":"cd"})", std::nullopt, R"(lacks "t")"},
        {"cut.json", good.substr(0, 30), "is not JSON text of an object"},
        // The session file's shape, with what it holds under "payload" spoilt.
        {"session.json", R"({"dir":"/d","payload":5,"port":1})", R"(has a "payload" that is not a text)"},
        {"session.json", R"({"dir":"/d","payload":"{\"h\":[\"127.0.0.1\"]}","port":1})", R"(lacks "p")"},
    };
    // With `content`, a file of that name is written and its path is sent. A text starting with
    // '{' is sent as it stands. Any other name becomes a path in the scratch folder that was never
    // written, as with missing.json. "p" given as a text and "p" of 70000, which is above a 16-bit
    // port, both count as lacking "p".
    for (const auto& c : cases) {
        const std::string payload = c.content ? write(c.payload, *c.content).string()
                                    : c.payload.starts_with('{') ? c.payload
                                                                 : (scratch_.path() / c.payload).string();
        const Outcome outcome = send(payload);
        EXPECT_EQ(outcome.status, 1) << c.payload;
        EXPECT_NE(outcome.output.find(c.says), std::string::npos) << c.payload << ": " << outcome.output;
        // Rules out the nlohmann exception text leaking through in place of the plain sentence.
        EXPECT_EQ(outcome.output.find("json.exception"), std::string::npos) << outcome.output;
        // The first newline must be the last character, so the message is exactly one line.
        EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << "one line: " << outcome.output;
    }
}

TEST_F(Sender, ARefusedTokenAtTheFirstChunkSaysToScanAgain) {
    // A one-second rotation period, so two rotations come quickly.
    start("1");
    const std::string first = build_qr_payload(*session_);
    const std::string token = state().read_tokens().current;
    // Two rotations put the code's token out of the receiver's reach.
    ASSERT_TRUE(wait_for([&] {
        const TokenState tokens = state().read_tokens();
        // previous is non-empty only after a rotation. Once neither slot holds the first token, at
        // least two rotations have passed.
        return !tokens.previous.empty() && tokens.previous != token && tokens.current != token;
    }));
    const Outcome refused = send(first);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("(401): it has changed since the code was read"), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("scan the code again"), std::string::npos) << refused.output;

}

TEST_F(Sender, AForbiddenTokenAtTheFirstChunkSaysToScanAgain) {
    start();
    // As if the rotation had stalled 20 s ago: a token that is not the current one is
    // forbidden.
    {
        // The expiry is moved back while tokens_lock is held exclusively.
        std::unique_lock lock(state().tokens_lock);
        state().tokens.expires_at = unix_now() - 20;
    }
    auto payload = nlohmann::json::parse(build_qr_payload(*session_));
    // Only "t" differs from a valid payload; host, port, keys and session id are left as built.
    payload["t"] = std::string(32, '0');
    const Outcome forbidden = send(payload.dump());
    EXPECT_EQ(forbidden.status, 1);
    EXPECT_NE(forbidden.output.find("(403)"), std::string::npos) << forbidden.output;
    EXPECT_NE(forbidden.output.find("scan the code again"), std::string::npos) << forbidden.output;
}

}  // namespace
}  // namespace korvelund
