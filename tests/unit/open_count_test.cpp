// When freed memory goes back to the system, from the opens and closes of connections.
#include <gtest/gtest.h>

#include <string>

#include "server/runtime/open_count.hpp"

namespace korvelund {
namespace {

// '+' opens a connection, '-' closes one and is followed by what the close answered:
// 'r' (hand memory back now) or '.' (not yet).
void play(const std::string& script) {
    SCOPED_TRACE(script);
    OpenCount count;
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '+') {
            count.opened();
        } else if (script[i] == '-') {
            ASSERT_LT(i + 1, script.size());
            EXPECT_EQ(count.closed() ? 'r' : '.', script[i + 1]) << "at " << i;
            ++i;
        }
    }
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(OpenCount, MemoryGoesBackWhenAllHaveGoneOrMostOfACrowdHas) {
    // One phone's chunks, one connection each.
    play("+-r+-r");
    // A chunk beside an upload that stays open: nothing to hand back.
    play("++-.+-.");
    // A crowd of sixteen beside one that stays: back at a quarter of the peak, and again
    // at a quarter of that.
    const std::string crowd_beside_one = "+" + repeat("+", 16) + repeat("-.", 12) + "-r" + "-.-." + "-r";
    play(crowd_beside_one);
    // The peak counts from the last return: the next crowd is judged on its own.
    play(crowd_beside_one + repeat("+", 8) + repeat("-.", 6) + "-r" + "-.");
}

}  // namespace
}  // namespace korvelund
