// The LAN self-check against a listener that answers, and one that refuses.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include <asio/ip/tcp.hpp>

#include "server/lan/self_check.hpp"
#include "server/runtime/runtime.hpp"
#include "server/state/receiver_state.hpp"

namespace korvelund {
namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(LanSelfCheck, OneOkLineWhenTheListenerAnswers) {
    Runtime runtime;
    asio::ip::tcp::acceptor listener(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto state = std::make_shared<ReceiverState>();
    state->addresses = {"127.0.0.1", "192.168.1.7"};
    state->port = listener.local_endpoint().port();

    testing::internal::CaptureStderr();
    block_on(runtime, lan_self_check(state));
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, "lan check: ok (127.0.0.1:" + std::to_string(state->port) + ")\n");
}

TEST(LanSelfCheck, ThreeFailLinesWhenNothingListens) {
    Runtime runtime;
    // A port that is bound but not listening refuses connections, and, unlike a port that
    // was closed again, cannot be taken by another test's listener while the check retries.
    asio::ip::tcp::socket holder(runtime.executor());
    holder.open(asio::ip::tcp::v4());
    holder.bind({asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t closed_port = holder.local_endpoint().port();
    auto state = std::make_shared<ReceiverState>();
    state->addresses = {"127.0.0.1"};
    state->port = closed_port;

    testing::internal::CaptureStderr();
    block_on(runtime, lan_self_check(state));
    const std::string lines = testing::internal::GetCapturedStderr();
    const std::string prefix = "lan check: fail (127.0.0.1:" + std::to_string(closed_port) + "): ";
    EXPECT_EQ(count(lines, prefix), 3) << lines;
    EXPECT_EQ(count(lines, "lan check: ok"), 0);
    EXPECT_TRUE(std::regex_search(lines, std::regex(R"(\(os error \d+\))"))) << lines;
}

TEST(LanSelfCheck, NoAddressesNoOutput) {
    Runtime runtime;
    auto state = std::make_shared<ReceiverState>();
    testing::internal::CaptureStderr();
    block_on(runtime, lan_self_check(state));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace korvelund
