// start_session for real, on loopback inside the test namespace: the reply, the session
// file, and a second session replacing the first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app_test_support.hpp"
#include "server/session/payload.hpp"
#include "server/session/session.hpp"
#include "server/tls/policy.hpp"
#include "session_commands.hpp"

namespace korvelund {
namespace {

using testing::call_command;
using testing::EnvOverride;
using testing::ScratchDir;

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Returns the whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// missing session file fails the comparison instead of throwing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the JSON string literal the session file is expected to hold: only a double quote or a
// backslash gets a backslash before it, so the text in "box" becomes "in \"box\"" with the outer
// quotes added. Other bytes pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Each test gets a fresh scratch folder, environment overrides tied to the fixture, a runtime, and
// one AppState registered in states_ so that commands called by name can find it.
class SessionCommandsTest : public ::testing::Test {
protected:
    SessionCommandsTest() : runtime_(2, 2) {
        install_tls_policy();
        env_.set("VORNA_ROTATE_SECS", std::nullopt);
        // The drop folder's path holds a space and double quotes, so the byte-for-byte check of
        // the session file also covers JSON escaping of the folder name.
        env_.set("DROP_DIR", (scratch_.path() / "in \"box\"" / "nested").string());
        state_ = std::make_shared<AppState>(resolve_download_dir());
        states_.manage(state_);
    }

    // A command that is not handled or gives no answer records a failure here and yields the error
    // "no answer", so the caller's own has_value assertions still stop the test cleanly.
    testing::Answer call(const std::string& name) {
        auto outcome = call_command(runtime_, states_, name);
        EXPECT_TRUE(outcome.handled && outcome.answer);
        return outcome.answer.value_or(std::unexpected("no answer"));
    }

    // Members are built in this order and destroyed in reverse, so the scratch folder and
    // environment exist before the constructor body uses them and outlive the runtime and state.
    ScratchDir scratch_;
    EnvOverride env_;
    Runtime runtime_;
    shell::StateRegistry states_;
    std::shared_ptr<AppState> state_;
};

TEST_F(SessionCommandsTest, StartSessionCreatesTheFolderAndWritesTheSessionFile) {
    const auto dir = scratch_.path() / "in \"box\"" / "nested";
    const auto reply = call("start_session");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, nlohmann::json({{"dir", dir.string()}}));
    EXPECT_EQ(state_->download_dir(), dir);
    const auto session = state_->session();
    ASSERT_TRUE(session);

    const SessionInfo info = session_info(*session);
    std::string hosts;
    for (const auto& address : info.addresses) hosts += (hosts.empty() ? "" : ",") + quoted(address);
    // The expected file is compact JSON with keys in sorted order (dir, host, payload, pin, port,
    // sid), and host is the comma-joined list of quoted addresses, for example two addresses give
    // ["a","b"].
    const std::string expected = "{\"dir\":" + quoted(dir.string()) + ",\"host\":[" + hosts +
                                 "],\"payload\":" + quoted(build_qr_payload(*session)) + ",\"pin\":\"" +
                                 info.fingerprint + "\",\"port\":" + std::to_string(info.port) + ",\"sid\":\"" +
                                 info.session_id + "\"}";
    const auto file = dir / ".korvelund-session.json";
    EXPECT_EQ(read_file(file), expected);
    struct stat file_stat {};
    ASSERT_EQ(::stat(file.c_str(), &file_stat), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the file must be
    // readable and writable by its owner alone.
    EXPECT_EQ(file_stat.st_mode & 07777, 0600u);

    const auto qr = call("qr_state");
    ASSERT_TRUE(qr.has_value()) << qr.error();
    EXPECT_EQ((*qr)["payload"], build_qr_payload(*session));
    EXPECT_LE((*qr)["seconds_left"].get<std::uint64_t>(), 60u);
}

TEST_F(SessionCommandsTest, ASecondSessionReplacesTheFirst) {
    ASSERT_TRUE(call("start_session").has_value());
    const SessionInfo first = session_info(*state_->session());
    const std::string first_payload = build_qr_payload(*state_->session());

    const auto second_dir = scratch_.path() / "second";
    env_.set("DROP_DIR", second_dir.string());
    ASSERT_TRUE(call("start_session").has_value());
    EXPECT_EQ(state_->download_dir(), second_dir);
    const SessionInfo second = session_info(*state_->session());
    // Port, session id and fingerprint all differ, showing that a new listener and a new identity
    // replaced the first rather than reusing them.
    EXPECT_NE(second.port, first.port);
    EXPECT_NE(second.session_id, first.session_id);
    EXPECT_NE(second.fingerprint, first.fingerprint);

    const auto qr = call("qr_state");
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ((*qr)["payload"], build_qr_payload(*state_->session()));
    EXPECT_NE((*qr)["payload"], first_payload);

    // The first session's listener closes once its accept loop sees the cancellation.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The old listener closes asynchronously, so this polls every 20 ms for up to 10 seconds; the
    // checks below run either way.
    while (accepts_connections(first.port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(accepts_connections(first.port));
    EXPECT_TRUE(accepts_connections(second.port));
}

TEST_F(SessionCommandsTest, AFolderThatCannotBeCreatedLeavesTheStateAsItWas) {
    const auto blocker = scratch_.path() / "a file";
    std::ofstream(blocker) << "x";
    const auto before = state_->download_dir();
    // The failing system call's own answer: the folder itself is a file, or a parent is.
    const struct {
        std::filesystem::path dir;
        int code;
    } cases[] = {{blocker, EEXIST}, {blocker / "sub", ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        env_.set("DROP_DIR", c.dir.string());
        const auto reply = call("start_session");
        ASSERT_FALSE(reply.has_value());
        // The error is a fixed prefix, the system's message for the code and the number, for
        // example "File exists (os error 17)" after the prefix for EEXIST on Linux.
        EXPECT_EQ(reply.error(), "папка: " + std::system_category().message(c.code) + " (os error " +
                                     std::to_string(c.code) + ")");
        // A failed start changes neither the download folder nor the session.
        EXPECT_EQ(state_->download_dir(), before);
        EXPECT_FALSE(state_->session());
    }
}

// The session file, as start_session writes it, is a payload that korvelund-send takes.
TEST_F(SessionCommandsTest, TheSenderTakesTheSessionFileAsItsPayload) {
    ASSERT_TRUE(call("start_session").has_value());
    const auto dir = state_->download_dir();
    const auto source = scratch_.path() / "from phone.txt";
    std::ofstream(source) << "sent with the session file";

    // The paths are single-quoted for the shell so the space in "from phone.txt" stays inside one
    // argument; standard error is merged so a failure shows everything the sender printed.
    const std::string command = std::string(KORVELUND_BIN_DIR) + "/korvelund-send --id via-session-file '" +
                                (dir / ".korvelund-session.json").string() + "' '" + source.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[1024];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    // pclose returns the wait status, which is 0 only when the sender exited normally with code 0.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // The received file lands in the session's folder under the source file's own name.
    EXPECT_EQ(read_file(dir / "from phone.txt"), "sent with the session file") << output;
}

}  // namespace
}  // namespace korvelund
