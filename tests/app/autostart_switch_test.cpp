// set_autostart through the dispatcher, with the start-at-login facility faked: the answer,
// the tray's check mark and app_info follow what the facility reports.

#include <gtest/gtest.h>

#include <cerrno>

#include "core/result.hpp"
#include "support/app_harness.hpp"
#include "support/fake_desktop.hpp"

namespace kavra::test {
namespace {

// Follows one desktop through on and off. After each switch the command's result, the tray mark
// and app_info must all agree.
TEST(AutostartSwitchTest, SwitchingAnswersTheWishAndMovesTheMarkAndAppInfo)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    ASSERT_TRUE(desktop.setup_result);
    // Pins the starting point, so the later true is a real change.
    ASSERT_EQ(desktop.tray->autostart->checked, false);

    auto on = desktop.invoke("set_autostart", Json{{"enabled", true}});
    EXPECT_EQ(on.result, Json(true)) << on.error.value_or("");
    EXPECT_EQ(desktop.autostart->state, true);
    EXPECT_EQ(desktop.tray->autostart->checked, true);
    auto info = desktop.invoke("app_info");
    ASSERT_TRUE(info.result);
    EXPECT_EQ((*info.result)["autostart"], Json(true));

    auto off = desktop.invoke("set_autostart", Json{{"enabled", false}});
    EXPECT_EQ(off.result, Json(false)) << off.error.value_or("");
    EXPECT_EQ(desktop.tray->autostart->checked, false);
    EXPECT_EQ((*desktop.invoke("app_info").result)["autostart"], Json(false));
    // The facility was asked exactly twice, in this order; the app_info calls between did not
    // switch anything.
    EXPECT_EQ(desktop.autostart->switches, (std::vector<bool>{true, false}));
}

// After a refusal the mark follows the state the facility reports, not the requested one. An
// unknown state counts as off for both the mark and app_info.
TEST(AutostartSwitchTest, RefusalAnswersTheFacilityTextAndTheMarkShowsTheRealState)
{
    struct Row {
        const char* name;
        std::optional<bool> state;  // what the facility reports after the refusal
        bool mark;
    };
    const Row rows[] = {
        {"still on", true, true},
        {"off", false, false},
        {"cannot tell", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDesktop desktop(FakeDesktop::without_reveal());
        // Starts the mark on the wrong side, so a handler that leaves it alone fails the row.
        desktop.tray->autostart->checked = !row.mark;
        desktop.autostart->state = row.state;
        desktop.autostart->refuse = "запуск при входе: Not a directory";
        // Asks for the opposite of the current state: a facility that is on is asked for false,
        // while off and unknown are asked for true.
        auto answer = desktop.invoke("set_autostart", Json{{"enabled", !row.state.value_or(false)}});
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(answer.error, "запуск при входе: Not a directory");
        EXPECT_EQ(desktop.tray->autostart->checked, row.mark);
        EXPECT_EQ((*desktop.invoke("app_info").result)["autostart"], Json(row.mark));
    }
}

// A missing key, a string and a null must each fail before the facility is touched, which the
// empty switch record confirms.
TEST(AutostartSwitchTest, ArgumentMustBeABoolean)
{
    FakeDesktop desktop(FakeDesktop::without_reveal());
    for (const Json& args : {Json::object(), Json{{"enabled", "yes"}}, Json{{"enabled", nullptr}}}) {
        SCOPED_TRACE(args.dump());
        auto answer = desktop.invoke("set_autostart", args);
        EXPECT_FALSE(answer.result);
        EXPECT_TRUE(answer.error);
    }
    EXPECT_TRUE(desktop.autostart->switches.empty());
}

// AppHarness runs without the fake desktop. The command is still handled, but fails with the
// system's ENOTSUP text, and app_info reports false instead of failing.
TEST(AutostartSwitchTest, WithoutADesktopThereIsNothingToSwitch)
{
    AppHarness harness;
    auto answer = harness.invoke("set_autostart", Json{{"enabled", true}});
    ASSERT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.error, "запуск при входе: " + system_text(ENOTSUP));
    auto info = harness.invoke("app_info");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info.result)["autostart"], Json(false));
}

}  // namespace
}  // namespace kavra::test
