// The command table, the download folder rule, the session file and the QR state, driven
// without a window and without starting a receiver.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "recording_opener.hpp"
#include "server/session/payload.hpp"
#include "server/session/qr_svg.hpp"
#include "server/session/session.hpp"
#include "server/state/tokens.hpp"
#include "server/tls/policy.hpp"
#include "session_commands.hpp"

namespace korvelund {
namespace {

using testing::call_command;
using testing::EnvOverride;
using testing::RecordingOpener;
using testing::ScratchDir;

// Each test gets a scratch folder, a download folder inside it that is never created, a recording
// opener and one AppState managed in states_.
class CommandsTest : public ::testing::Test {
protected:
    // scratch_ is declared first, so its path exists when opener_ is built, and env_ comes before
    // state_, so resolve_download_dir already sees DROP_DIR.
    CommandsTest() : runtime_(2, 2), opener_(scratch_.path() / "opener") {
        install_tls_policy();
        env_.set("DROP_DIR", (scratch_.path() / "drop folder").string());
        // The banner call below must stay on loopback; nothing listens on port 1.
        env_.set("KORVELUND_BANNER_CONFIG", "https://127.0.0.1:1/qv/banner.json");
        env_.set("KORVELUND_BANNER_IMAGE", "https://127.0.0.1:1/qv/qv.jpg");
        // With DROP_DIR set, the state's download folder is the scratch "drop folder", a path
        // containing a space.
        state_ = std::make_shared<AppState>(resolve_download_dir());
        states_.manage(state_);
    }

    ScratchDir scratch_;
    EnvOverride env_;
    Runtime runtime_;
    RecordingOpener opener_;
    shell::StateRegistry states_;
    std::shared_ptr<AppState> state_;
};

// Matching is exact: a change of case, a missing or extra character, a hyphen or surrounding space
// all leave the call unhandled.
TEST_F(CommandsTest, OnlyTheExactNamesAreHandled) {
    const char* not_commands[] = {"Banner",     "banne",        "banners",        "QR_STATE",       "qr_stat",
                                  "qr_states",  "open_URL",     "open_ur",        "open_urll",      "Open_folder",
                                  "open_folde", "open_folders", "start_Session", "start_sessio",   "start_sessionn",
                                  "",           "qr-state",     "start_session ", " open_url"};
    for (const char* name : not_commands) {
        EXPECT_FALSE(call_command(runtime_, states_, name).handled) << '"' << name << '"';
    }
    // An unknown call leaves the reply untouched for the shell to reject; the known ones
    // all answer.
    EXPECT_EQ(call_command(runtime_, states_, std::string("open_url\0", 9)).handled, false);
    // start_session is left out, as it would start a receiver; each of these four answers, success
    // or error, within the wait in call_command.
    for (const char* name : {"banner", "qr_state", "open_url", "open_folder"}) {
        const auto outcome = call_command(runtime_, states_, name);
        EXPECT_TRUE(outcome.handled) << name;
        EXPECT_TRUE(outcome.answer.has_value()) << name;
    }
}

TEST_F(CommandsTest, OpenUrlRejectsAMissingOrNonStringArgumentAndOpensNothing) {
    // A missing key, a number, null, another key, a null argument value and an array all get the
    // same argument error.
    const nlohmann::json bad_arguments[] = {nlohmann::json::object(), {{"url", 5}}, {{"url", nullptr}},
                                            {{"link", "https://a.example/"}}, nlohmann::json(nullptr),
                                            nlohmann::json::array({"https://a.example/"})};
    for (const auto& args : bad_arguments) {
        const auto outcome = call_command(runtime_, states_, "open_url", args);
        ASSERT_TRUE(outcome.handled);
        ASSERT_TRUE(outcome.answer.has_value());
        ASSERT_FALSE(outcome.answer->has_value()) << args.dump();
        EXPECT_EQ(outcome.answer->error(), shell::argument_error("open_url", "url", "a string"));
    }
    // A later good call is the only one the opener ever sees.
    ASSERT_EQ(*call_command(runtime_, states_, "open_url", {{"url", "https://ok.example/"}}).answer,
              nlohmann::json(nullptr));
    const auto runs = opener_.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::vector<std::string>{"https://ok.example/"});
}

TEST_F(CommandsTest, OpenUrlHandsOnlyWebLinksToTheOpenerAsOneUnchangedArgument) {
    // Shell metacharacters, quotes, a newline and a bare scheme with nothing after it are all
    // passed on as they are.
    const std::vector<std::string> opened = {
        "https://example.test/a?x=1&y=2|z;w",
        "http://example.test/$(touch /tmp/korvelund-pwned)`id`",
        "https://example.test/q?\"double\"&'single' and spaces",
        "http://",
        "https://",
        "https://example.test/line\nbreak;%00^<>",
    };
    const std::vector<std::string> dropped = {"", "http:/", "https:/", "HTTPS://example.test/", "Http://x",
                                              "mailto:someone@example.test", "file:///etc/passwd",
                                              " https://example.test/"};
    for (const auto& url : dropped) {
        EXPECT_EQ(*call_command(runtime_, states_, "open_url", {{"url", url}}).answer, nlohmann::json(nullptr));
    }
    for (const auto& url : opened) {
        EXPECT_EQ(*call_command(runtime_, states_, "open_url", {{"url", url}}).answer, nlohmann::json(nullptr));
    }
    // Waits only for the opened count, since dropped links produce no run.
    auto runs = opener_.wait_for_runs(opened.size());
    std::vector<std::string> seen;
    for (const auto& arguments : runs) {
        ASSERT_EQ(arguments.size(), 1u);
        seen.push_back(arguments[0]);
    }
    // Both lists are sorted so the comparison does not depend on the order in which runs were
    // recorded.
    std::sort(seen.begin(), seen.end());
    auto expected = opened;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    // The marker file named inside one link is absent, so no shell ran the link's text.
    EXPECT_FALSE(std::filesystem::exists("/tmp/korvelund-pwned"));
}

TEST_F(CommandsTest, OpenFolderBeforeAnySessionOpensTheStartUpFolderWhetherOrNotItExists) {
    // Before any session the folder named by DROP_DIR does not exist, and open_folder still hands
    // its path to the opener.
    ASSERT_FALSE(std::filesystem::exists(state_->download_dir()));
    EXPECT_EQ(*call_command(runtime_, states_, "open_folder").answer, nlohmann::json(nullptr));
    const auto runs = opener_.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::vector<std::string>{(scratch_.path() / "drop folder").string()});
}

TEST_F(CommandsTest, QrStateBeforeAnySessionFails) {
    const auto outcome = call_command(runtime_, states_, "qr_state");
    ASSERT_TRUE(outcome.answer.has_value());
    ASSERT_FALSE(outcome.answer->has_value());
    // With no session yet, qr_state answers this fixed error text.
    EXPECT_EQ(outcome.answer->error(), "сессия не запущена");
}

// An empty registry holds no AppState, so each state-bound command is still handled but answers
// the not-managed error naming the type.
TEST_F(CommandsTest, StateCommandsWithoutManagedStateAreRejected) {
    shell::StateRegistry empty;
    for (const char* name : {"start_session", "qr_state", "open_folder"}) {
        const auto outcome = call_command(runtime_, empty, name);
        ASSERT_TRUE(outcome.handled);
        ASSERT_TRUE(outcome.answer.has_value());
        ASSERT_FALSE(outcome.answer->has_value()) << name;
        EXPECT_EQ(outcome.answer->error(), shell::state_not_managed_error("korvelund::AppState"));
    }
}

// A session whose state is made by hand: no listener, no tasks.
std::shared_ptr<ReceiverSession> fake_session(std::uint64_t expires_at) {
    // Fills ReceiverState directly with fixed strings and a caller-chosen expiry, so the reply can
    // be compared against build_qr_payload on the same session.
    auto state = std::make_shared<ReceiverState>();
    state->session_id = "0123456789abcdef";
    state->fingerprint = std::string(64, 'a');
    state->addresses = {"127.0.0.1"};
    state->port = 4242;
    state->tokens = TokenState{std::string(32, 'b'), std::string(), expires_at};
    return std::make_shared<ReceiverSession>(std::move(state), std::vector<TaskHandle>{});
}

TEST_F(CommandsTest, QrStateAnswersPayloadSvgAndACountdownThatNeverGoesNegative) {
    const std::uint64_t now = unix_now();
    // Expiries in the future, at now, in the past and 0 cover the clamp: a past or present expiry
    // must give 0, never a wrapped-around unsigned value.
    const std::uint64_t expiries[] = {now + 30, now, now - 5, 0};
    // What is left, counted from a clock read just before the call and just after it, so
    // that a thread kept waiting in between cannot make the count look wrong.
    const auto left_at = [](std::uint64_t expires_at, std::uint64_t at) { return expires_at > at ? expires_at - at : 0; };
    for (const std::uint64_t expires_at : expiries) {
        SCOPED_TRACE(expires_at);
        auto session = fake_session(expires_at);
        // Installs the fake session under the existing download folder, so qr_state reads this
        // session.
        state_->replace_session(state_->download_dir(), session);
        const std::uint64_t before = unix_now();
        const auto outcome = call_command(runtime_, states_, "qr_state");
        const std::uint64_t after = unix_now();
        ASSERT_TRUE(outcome.answer && outcome.answer->has_value());
        const auto& reply = **outcome.answer;
        EXPECT_EQ(reply["payload"], build_qr_payload(*session));
        EXPECT_EQ(reply["svg"], render_qr_svg(build_qr_payload(*session)).value());
        ASSERT_TRUE(reply["seconds_left"].is_number_unsigned());
        EXPECT_GE(reply["seconds_left"].get<std::uint64_t>(), left_at(expires_at, after));
        EXPECT_LE(reply["seconds_left"].get<std::uint64_t>(), left_at(expires_at, before));
    }
}

TEST(CommandReplies, KeepTheirMembersInDeclarationOrder) {
    // Members come out in declaration order, not sorted, and backslashes in the path are doubled.
    EXPECT_EQ(to_json(QrStateReply{"p", "<svg/>", 42}).dump(), R"({"payload":"p","svg":"<svg/>","seconds_left":42})");
    EXPECT_EQ(to_json(StartSessionReply{"C:\\Users\\a"}).dump(), R"({"dir":"C:\\Users\\a"})");
}

// A non-empty DROP_DIR is taken verbatim; otherwise USERPROFILE, then HOME, gets "Downloads"
// appended without doubling a trailing slash; an empty USERPROFILE gives plain "Downloads", and no
// variable at all gives "./Downloads".
TEST(DownloadDir, FollowsTheEnvironment) {
    using Env = std::optional<std::string>;
    const struct {
        Env drop, profile, home;
        std::string expected;
    } cases[] = {
        {"/data/in box", "/users/p", "/home/h", "/data/in box"},
        {"relative/dir/", std::nullopt, "/home/h", "relative/dir/"},
        {"", "/users/p", "/home/h", "/users/p/Downloads"},
        {std::nullopt, "/users/p/", "/home/h", "/users/p/Downloads"},
        {std::nullopt, "", "/home/h", "Downloads"},
        {std::nullopt, std::nullopt, "/home/h", "/home/h/Downloads"},
        {std::nullopt, std::nullopt, "/", "/Downloads"},
        {std::nullopt, std::nullopt, std::nullopt, "./Downloads"},
        // Not valid UTF-8 counts as unset.
        {"\xff\xfe", "\xc3", "/home/h", "/home/h/Downloads"},
    };
    for (const auto& c : cases) {
        // A fresh EnvOverride per case restores all three variables before the next case runs.
        EnvOverride env;
        env.set("DROP_DIR", c.drop);
        env.set("USERPROFILE", c.profile);
        env.set("HOME", c.home);
        EXPECT_EQ(resolve_download_dir().string(), c.expected)
            << c.drop.value_or("-") << " | " << c.profile.value_or("-") << " | " << c.home.value_or("-");
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SessionFile, ExactBytesWithEscapes) {
    // Keys in the expected text are alphabetical, the path's backslashes and quotes are escaped,
    // and the payload is embedded as an escaped JSON string, not as an object.
    const SessionInfo info{"0123456789abcdef", std::string(64, 'f'), {"10.0.0.2", "192.168.1.5"}, 50123};
    const std::string payload = R"({"e":1,"h":["10.0.0.2"],"t":"x","v":1})";
    EXPECT_EQ(session_file_text(R"(C:\Users\Ann "A"\Downloads)", info, payload),
              R"({"dir":"C:\\Users\\Ann \"A\"\\Downloads","host":["10.0.0.2","192.168.1.5"],)"
              R"("payload":"{\"e\":1,\"h\":[\"10.0.0.2\"],\"t\":\"x\",\"v\":1}","pin":")" +
                  std::string(64, 'f') + R"(","port":50123,"sid":"0123456789abcdef"})");
}

TEST(SessionFile, IsOwnerOnlyEvenOverAWiderOldFileAndLeavesNothingElse) {
    ScratchDir scratch;
    const auto target = scratch.path() / ".korvelund-session.json";
    // The old file is longer than the new contents and readable by group and others.
    std::ofstream(target) << "old and longer contents that must vanish";
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    // Written twice, so mode and contents are checked both over the old wider file and over a file
    // this function wrote itself.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(write_session_file(scratch.path(), R"({"dir":"x"})"));
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // 07777 keeps the permission and special bits, so the file must be read/write for its
        // owner only.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(target), R"({"dir":"x"})");
    }
    // One entry left means no temporary or backup file remains beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);

    // A folder in the file's place: nothing is written and nothing is left behind.
    ScratchDir blocked;
    // A non-empty folder sits at the target path, so no file can take its place; the write fails
    // and the folder still holds that one entry.
    std::filesystem::create_directories(blocked.path() / ".korvelund-session.json" / "inner");
    EXPECT_FALSE(write_session_file(blocked.path(), "{}"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked.path()), {}), 1);
}

}  // namespace
}  // namespace korvelund
