// The whole program as a user and a phone meet it: it runs under an X server of its own,
// its window shows a QR code that is read back from the screen's pixels, two files are
// uploaded with what the code says, and the code on screen follows the token rotation.
// The screenshots stay in the build folder under e2e-artifacts/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ZXing/ReadBarcode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path bin_dir = KORVELUND_BIN_DIR;
const fs::path artifacts = bin_dir.parent_path() / "e2e-artifacts";
constexpr int rotation_seconds = 8;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A child process that this test started and ends itself, by its id.
class Child {
public:
    // Starts `argv` with `extra_env` added to this process's environment; standard output
    // and standard error go to `log`, and `fd_out`, when given, is the child's fd 3.
    Child(std::vector<std::string> argv, std::vector<std::string> extra_env, const fs::path& log, int fd_out = -1) {
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> env_text(std::move(extra_env));
        for (char** entry = environ; *entry; ++entry) env_text.emplace_back(*entry);
        std::vector<char*> env;
        for (auto& entry : env_text) env.push_back(entry.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (fd_out >= 0) posix_spawn_file_actions_adddup2(&actions, fd_out, 3);
        const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) pid_ = -1;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool started() const { return pid_ > 0; }

    // Waits for the child to end by itself; its exit status, or nullopt after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!wait(5s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Output of a short command line (the X tools), or nullopt when it fails.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

template <class Probe>
auto poll_until(std::chrono::seconds limit, Probe probe) -> decltype(probe()) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (auto found = probe()) return found;
        std::this_thread::sleep_for(200ms);
    }
    return {};
}

// Starts an X server on a free display and returns its display name.
std::optional<std::string> start_x_server(std::optional<Child>& server, const fs::path& log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    server.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x900x24",
                                            "-nolisten", "tcp"},
                   std::vector<std::string>{}, log, fds[1]);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return std::nullopt;
    return ":" + number;
}

// The text of the QR code in a screenshot, if one can be read.
std::optional<std::string> decode_qr(const fs::path& png) {
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!image) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    const auto format = gdk_pixbuf_get_n_channels(image) == 4 ? ZXing::ImageFormat::RGBX : ZXing::ImageFormat::RGB;
    ZXing::ImageView view(gdk_pixbuf_get_pixels(image), gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image),
                          format, gdk_pixbuf_get_rowstride(image));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const auto result = ZXing::ReadBarcode(view, hints);
    g_object_unref(image);
    if (!result.isValid()) return std::nullopt;
    // The payload's bytes exactly as encoded, without any character set guess.
    const auto& bytes = result.bytes();
    return std::string(bytes.begin(), bytes.end());
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The receiver queries the local network for peers; it may run only where loopback is
// the one network there is (the namespace that scripts/test makes).
bool only_loopback() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool alone = true;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) != 127) alone = false;
    }
    freeifaddrs(list);
    return alone;
}

class WholeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!only_loopback()) GTEST_SKIP() << "runs only in a network namespace with loopback alone";
        std::string base = (fs::temp_directory_path() / "korvelund-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        root_ = base;
        drop_ = root_ / "drop";
        fs::create_directories(root_ / "home");
        fs::create_directories(artifacts);
    }
    void TearDown() override {
        if (root_.empty()) return;
        program_.reset();
        x_server_.reset();
        // What the processes said goes into the test's output before their folder goes.
        if (HasFailure()) {
            for (const char* log : {"program.log", "send.log", "xvfb.log"}) {
                std::cout << "--- " << log << '\n' << read_file(root_ / log) << '\n';
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Shoots the window and reads its code; the last shot is kept as `name`.
    std::optional<std::string> read_code_on_screen(const std::string& window, const std::string& name) {
        const fs::path shot = artifacts / name;
        if (!run("import -display " + display_ + " -window " + window + " " + shot.string())) return std::nullopt;
        return decode_qr(shot);
    }

    fs::path root_;
    fs::path drop_;
    std::string display_;
    std::optional<Child> x_server_;
    std::optional<Child> program_;
};

TEST_F(WholeProgram, WindowCodeUploadAndRotation) {
    auto display = start_x_server(x_server_, root_ / "xvfb.log");
    ASSERT_TRUE(display) << read_file(root_ / "xvfb.log");
    display_ = *display;

    program_.emplace(std::vector<std::string>{(bin_dir / "korvelund").string()},
                     std::vector<std::string>{
                         "DISPLAY=" + display_,
                         "DROP_DIR=" + drop_.string(),
                         "VORNA_ROTATE_SECS=" + std::to_string(rotation_seconds),
                         "HOME=" + (root_ / "home").string(),
                         "XDG_DATA_HOME=" + (root_ / "home/data").string(),
                         "XDG_CACHE_HOME=" + (root_ / "home/cache").string(),
                         // No banner server here: both requests fail at once.
                         "KORVELUND_BANNER_CONFIG=",
                         "KORVELUND_BANNER_IMAGE=",
                     },
                     root_ / "program.log");
    ASSERT_TRUE(program_->started());

    // The window: its title and the page's area.
    const std::string xenv = "DISPLAY=" + display_ + " ";
    auto window = poll_until(30s, [&]() -> std::optional<std::string> {
        auto ids = run(xenv + "xdotool search --onlyvisible --name '^Korvelund$'");
        if (!ids || ids->empty()) return std::nullopt;
        return lines_of(*ids).front();
    });
    ASSERT_TRUE(window) << read_file(root_ / "program.log");
    EXPECT_EQ(run(xenv + "xdotool getwindowname " + *window), "Korvelund\n");
    const auto geometry = run("xwininfo -display " + display_ + " -id " + *window).value_or("");
    EXPECT_NE(geometry.find("Width: 420\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 700\n"), std::string::npos) << geometry;

    // The session file that start_session writes.
    const fs::path session_path = drop_ / ".korvelund-session.json";
    auto session = poll_until(30s, [&]() -> std::optional<json> {
        auto parsed = json::parse(read_file(session_path), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    });
    ASSERT_TRUE(session) << read_file(root_ / "program.log");
    const json started = json::parse((*session)["payload"].get<std::string>());

    // The code on screen, read from the pixels, is the session's payload.
    auto shown = poll_until(30s, [&] { return read_code_on_screen(*window, "window.png"); });
    ASSERT_TRUE(shown) << "no QR code could be read from the window; see " << (artifacts / "window.png");
    const json code = json::parse(*shown);
    for (const char* key : {"h", "k", "p", "s", "v"}) EXPECT_EQ(code[key], started[key]) << key;
    EXPECT_EQ(code["h"], (*session)["host"]);
    EXPECT_EQ(code["k"], (*session)["pin"]);
    EXPECT_EQ(code["p"], (*session)["port"]);
    EXPECT_EQ(code["s"], (*session)["sid"]);
    EXPECT_EQ((*session)["dir"], drop_.string());
    if (code["e"] == started["e"]) {
        EXPECT_EQ(*shown, (*session)["payload"].get<std::string>());
    } else {
        // The machine was slow enough for a rotation to come first.
        EXPECT_GT(code["e"].get<std::uint64_t>(), started["e"].get<std::uint64_t>());
    }

    // A phone uploads two files with what it scanned. The self-check's connection, which
    // comes at its own time after the start, is in the log before the count begins.
    ASSERT_TRUE(poll_until(30s, [&]() -> std::optional<bool> {
        if (read_file(drop_ / ".connections.log").empty()) return std::nullopt;
        return true;
    })) << read_file(root_ / "program.log");
    const std::string log_before = read_file(drop_ / ".connections.log");
    const fs::path outbox = root_ / "outbox";
    fs::create_directories(outbox);
    const std::pair<std::string, std::string> files[] = {
        {"photo.jpg", random_bytes(200'000, 7)},
        {"заметки.txt", std::string(5'000, 'x') + "\nконец\n"},
    };
    std::vector<std::string> send{(bin_dir / "korvelund-send").string(), "--chunk", "65536",
                                  (root_ / "scanned.txt").string()};
    for (const auto& [name, bytes] : files) {
        write_file(outbox / name, bytes);
        send.push_back((outbox / name).string());
    }
    write_file(root_ / "scanned.txt", *shown + "\n");
    const auto upload_started = std::chrono::system_clock::now();
    Child sender(send, {}, root_ / "send.log");
    EXPECT_EQ(sender.wait(60s), 0) << read_file(root_ / "send.log");
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(read_file(drop_ / name), bytes) << name;
    }

    // One connection per chunk: four for the photo, one for the notes, each logged (the
    // log is written off the connections' way, so its last line may trail the reply).
    const auto logged = poll_until(10s, [&]() -> std::optional<std::string> {
        std::string log = read_file(drop_ / ".connections.log");
        if (log.size() < log_before.size() || lines_of(log.substr(log_before.size())).size() < 5) return std::nullopt;
        return log;
    });
    const std::string log_after = logged.value_or(read_file(drop_ / ".connections.log"));
    ASSERT_EQ(log_after.compare(0, log_before.size(), log_before), 0);
    const auto added = lines_of(log_after.substr(log_before.size()));
    EXPECT_EQ(added.size(), 5u) << log_after;
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(upload_started.time_since_epoch()).count();
    const std::regex line_form(R"((\d+) 127\.0\.0\.1:(\d+))");
    for (const auto& line : added) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, line_form)) << line;
        EXPECT_GE(std::stoll(parts[1]), since - 1) << line;
    }

    // The code on screen follows the next rotation.
    auto rotated = poll_until(std::chrono::seconds(3 * rotation_seconds + 10), [&]() -> std::optional<std::string> {
        auto now = read_code_on_screen(*window, "window-rotated.png");
        if (!now || *now == *shown) return std::nullopt;
        return now;
    });
    ASSERT_TRUE(rotated) << "the code on screen did not change";
    const json next = json::parse(*rotated);
    for (const char* key : {"h", "k", "p", "s", "v"}) EXPECT_EQ(next[key], code[key]) << key;
    EXPECT_NE(next["t"], code["t"]);
    EXPECT_GE(next["e"].get<std::uint64_t>(), code["e"].get<std::uint64_t>() + rotation_seconds);

    // The program is still running: nothing above ended it.
    EXPECT_FALSE(program_->wait(0ms).has_value());
}

}  // namespace
