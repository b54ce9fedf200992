// The peer filter for real: a receiver in one network namespace, a client in another,
// joined by a veth pair. Peers outside the private ranges are refused before TLS, not
// counted and not logged; private peers are served. All traffic stays in the two
// namespaces that the test makes and removes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>

#include "server/state/tokens.hpp"
#include "upload_client.hpp"

namespace korvelund {
namespace {

using namespace korvelund::testing;

struct Addresses {
    const char* what;
    const char* receiver;
    const char* client;
    bool admitted;
};

struct Namespaces {
    std::string receiver;
    std::string client;
    std::string receiver_link;
    std::string client_link;
};

// Makes the two namespaces joined by a veth pair. On failure, what the commands printed:
// the reason (a root that is no mount point, say) is in their own words, not in an exit
// status.
std::expected<void, std::string> make_namespaces(const Namespaces& n, const Addresses& a) {
    const std::string setup =
        "set -e; ip netns add " + n.receiver + "; ip netns add " + n.client + "; ip link add " + n.receiver_link +
        " netns " + n.receiver + " type veth peer name " + n.client_link + " netns " + n.client + "; ip -n " +
        n.receiver + " addr add " + a.receiver + "/24 dev " + n.receiver_link + "; ip -n " + n.client +
        " addr add " + a.client + "/24 dev " + n.client_link + "; for ns in " + n.receiver + " " + n.client +
        "; do ip -n $ns link set lo up; done; ip -n " + n.receiver + " link set " + n.receiver_link +
        " up; ip -n " + n.client + " link set " + n.client_link + " up";
    FILE* pipe = ::popen(("sh -c '" + setup + "' 2>&1").c_str(), "r");
    if (!pipe) return std::unexpected(std::string("cannot start sh: ") + std::strerror(errno));
    std::string said;
    char buffer[512];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) said.append(buffer, got);
    const int status = ::pclose(pipe);
    if (status == 0) return {};
    return std::unexpected(said.empty() ? "exit status " + std::to_string(status) : said);
}

TEST(PeerFilterNamespaces, AFailureSaysWhatTheCommandSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const auto made = make_namespaces({"kvl/refused", "kvl-never", "kvr-never", "kvp-never"},
                                      {"any", "10.77.0.1", "10.77.0.2", true});
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().find("Invalid netns name"), std::string::npos) << made.error();
}

class PeerFilter : public ::testing::TestWithParam<Addresses> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        const std::string unique = new_token().substr(0, 6);
        const std::string tag = std::to_string(::getpid()) + "-" + unique;
        receiver_ns_ = "kvl-recv-" + tag;
        client_ns_ = "kvl-phone-" + tag;
        work_ = std::filesystem::temp_directory_path() / ("korvelund-peers-" + tag);
        made_ = true;
        const auto made = make_namespaces({receiver_ns_, client_ns_, "kvr" + unique, "kvp" + unique}, GetParam());
        ASSERT_TRUE(made.has_value()) << "cannot make the namespaces: " << made.error();
    }

    void TearDown() override {
        harness_.reset();
        if (made_) {
            std::system(("ip netns del " + receiver_ns_ + " >/dev/null 2>&1").c_str());
            std::system(("ip netns del " + client_ns_ + " >/dev/null 2>&1").c_str());
        }
        if (!work_.empty()) std::filesystem::remove_all(work_);
    }

    std::string receiver_ns_;
    std::string client_ns_;
    std::filesystem::path work_;
    bool made_ = false;
    std::optional<Harness> harness_;
};

TEST_P(PeerFilter, RefusesOrServesThePeerByItsAddress) {
    const Addresses& a = GetParam();
    harness_.emplace(work_, std::vector<std::string>{"ip", "netns", "exec", receiver_ns_});

    const std::string url = std::string("https://") + a.receiver + ":" + std::to_string(harness_->port) + "/v1/ping";
    const std::string answer =
        run_command("ip netns exec " + client_ns_ + " curl --insecure -sS --max-time 5 " + url + " 2>/dev/null");

    const std::string client = std::string(a.client) + ":";
    if (a.admitted) {
        EXPECT_EQ(answer, R"({"ok":true})");
        EXPECT_TRUE(harness_->console_has("подключение от " + client)) << harness_->console();
        EXPECT_TRUE(wait_for([&] { return harness_->connection_log().find(" " + client) != std::string::npos; }))
            << harness_->connection_log();
    } else {
        EXPECT_EQ(answer, "");
        EXPECT_TRUE(harness_->console_has("отказ: не-приватный адрес " + client)) << harness_->console();
        harness_->stop();  // everything it would write about the peer is written by now
        EXPECT_EQ(harness_->console().find("подключение от " + client), std::string::npos);
        EXPECT_EQ(harness_->console().find("соединение " + client), std::string::npos);
        EXPECT_EQ(harness_->connection_log().find(client), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Namespaces, PeerFilter,
                         ::testing::Values(Addresses{"documentation", "198.51.100.1", "198.51.100.2", false},
                                           Addresses{"private", "10.77.0.1", "10.77.0.2", true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace korvelund
