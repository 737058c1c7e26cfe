#include "site/pending.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavra::site {
namespace {

using namespace std::chrono_literals;

TEST(PendingTest, OnlyALossOfTheFocusStartsTheTimeAway)
{
    const Pending::Clock::time_point start{1000s};
    struct Step {
        bool focused;
        Pending::Clock::time_point at;
        Pending::Clock::time_point loss;  // expected after the step
    };
    const std::vector<Step> steps = {
        {false, start + 1s, start},   // not focused yet: still away since the start
        {true, start + 2s, start},    // focused: the last loss stays
        {true, start + 3s, start},
        {false, start + 4s, start + 4s},  // the loss
        {false, start + 5s, start + 4s},  // unfocused again: the time away goes on
        {true, start + 6s, start + 4s},
        {false, start + 7s, start + 7s},
    };
    Pending pending(start);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        pending.note_focus(steps[i].focused, steps[i].at);
        EXPECT_EQ(pending.focused(), steps[i].focused);
        EXPECT_EQ(pending.unfocused_since(), steps[i].loss);
    }
}

TEST(PendingTest, OnlyTheExactVersionTakesTheDownloadedPackage)
{
    Pending pending(Pending::Clock::now());
    EXPECT_FALSE(pending.is_ready("0.2.0"));
    EXPECT_FALSE(pending.set_ready("0.1.9", "/home/.update-a.package"));
    // A newer package hands back the file it replaces, for its removal.
    EXPECT_EQ(pending.set_ready("0.2.0", "/home/.update-b.package"), std::filesystem::path("/home/.update-a.package"));
    EXPECT_FALSE(pending.is_ready("0.2.0-rc.1"));
    EXPECT_FALSE(pending.take_ready("0.2.00"));
    EXPECT_TRUE(pending.is_ready("0.2.0"));
    EXPECT_EQ(pending.take_ready("0.2.0"), std::filesystem::path("/home/.update-b.package"));
    EXPECT_FALSE(pending.is_ready("0.2.0"));
    EXPECT_FALSE(pending.take_ready("0.2.0"));
}

}  // namespace
}  // namespace kavra::site
