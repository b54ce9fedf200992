// The turns of one upload id: ready requests in the order they ask, and early turns that
// never stand in a ready request's way.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server/state/receiver_state.hpp"
#include "server/upload/turns.hpp"

namespace korvelund {
namespace {

class Turns : public ::testing::Test {
protected:
    // Runs everything that is ready; the turns' hand-overs are posted, so this lets each
    // request that was given the turn go on.
    void settle_down() {
        io_.restart();
        io_.poll();
    }

    // A request that takes a ready turn, notes it, and gives it back once `release` is
    // cancelled (at once when it is null).
    using Release = std::shared_ptr<asio::steady_timer>;
    Release held() { return std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max()); }

    void ready(const std::string& name, Release release) {
        asio::co_spawn(io_, ready_task(name, std::move(release)), asio::detached);
        settle_down();
    }

    asio::awaitable<void> ready_task(std::string name, Release release) {
        UploadTurn turn(state_, "id");
        co_await turn.acquire();
        log_.push_back(name);
        if (release) co_await release->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

    // An early turn: notes whether it was granted and when it was asked to give way.
    struct Early {
        std::unique_ptr<UploadTurn> turn;
        std::optional<bool> granted;
        int asked = 0;
    };
    void early(Early& e) {
        e.turn = std::make_unique<UploadTurn>(state_, "id");
        asio::co_spawn(io_, early_task(e), asio::detached);
        settle_down();
    }
    asio::awaitable<void> early_task(Early& e) {
        e.granted = co_await e.turn->acquire_early([&e] { ++e.asked; });
    }

    asio::io_context io_;
    ReceiverState state_;
    std::vector<std::string> log_;
};

TEST_F(Turns, AnEarlyTurnGivesWayToReadyRequests) {
    Early first;
    early(first);
    ASSERT_EQ(first.granted, true) << "a free turn is given early";

    // A ready request asks: the early holder is told once, however many ask.
    const Release release = held();
    ready("a", release);
    ready("b", release);
    EXPECT_EQ(first.asked, 1);
    EXPECT_TRUE(log_.empty()) << "the early holder gives the turn back itself";

    // Another early request, queued behind ready ones, is refused when its turn comes.
    Early second;
    early(second);
    first.turn.reset();
    settle_down();
    release->cancel();
    settle_down();
    EXPECT_EQ(log_, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(second.granted, false);
    EXPECT_EQ(second.asked, 0);
}

TEST_F(Turns, ASettledTurnNoLongerGivesWay) {
    Early holder;
    early(holder);
    ASSERT_EQ(holder.granted, true);
    holder.turn->settle();
    ready("late", nullptr);
    EXPECT_EQ(holder.asked, 0);
    EXPECT_TRUE(holder.turn->wanted());
    EXPECT_TRUE(log_.empty());
    holder.turn.reset();
    settle_down();
    EXPECT_EQ(log_, (std::vector<std::string>{"late"}));
}

TEST_F(Turns, AnEarlyRequestIsRefusedWhileAReadyOneWaits) {
    const Release release = held();
    ready("holder", release);
    ready("waiting", nullptr);
    Early refused;
    early(refused);
    EXPECT_EQ(refused.granted, false) << "refused at once, not queued";
    release->cancel();
    settle_down();
    EXPECT_EQ(log_, (std::vector<std::string>{"holder", "waiting"}));

    // With nobody waiting, an early request queues behind the holder and gets the turn.
    const Release hold = held();
    ready("again", hold);
    Early queued;
    early(queued);
    EXPECT_FALSE(queued.granted.has_value());
    hold->cancel();
    settle_down();
    EXPECT_EQ(queued.granted, true);
    queued.turn.reset();

    // An early request queued before a ready one is refused when the turn comes round.
    const Release third = held();
    ready("third", third);
    Early overtaken;
    early(overtaken);
    ready("behind", nullptr);
    third->cancel();
    settle_down();
    EXPECT_EQ(overtaken.granted, false);
    EXPECT_EQ(log_.back(), "behind");
}

}  // namespace
}  // namespace korvelund
