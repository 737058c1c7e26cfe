/*
 * Drives the app with links arriving three ways: handed over by a second start, delivered to a
 * listener of the running app, and present when the app starts. Each test builds a FakeDesktop
 * through links_desktop, then reads back the ui:command events, the main window's state or the
 * pending path. Work done on other threads shows up only after the loop is pumped, so those tests
 * wait with pump_until before they check.
 */
#include <gtest/gtest.h>

#include "app/instance_links.hpp"
#include "host/shell_state.hpp"
#include "support/fake_desktop.hpp"

namespace kavra::test {
namespace {

FakeDesktop::Options links_desktop(std::vector<std::string> start_links = {}, bool hidden = false)
{
    app::StartFlags flags;
    flags.hidden = hidden;
    FakeDesktop::Options options = FakeDesktop::without_reveal(flags);
    // Captured by copy, because the hook runs when a FakeDesktop is built from the options, after
    // this function has returned.
    options.before_setup = [start_links](FakeDesktop& desktop) { desktop.deep_links->start_links = start_links; };
    return options;
}

TEST(InstanceLinksTest, SecondStartHandsItsArgumentsOverAndShowsTheWindowEvenIfHidden)
{
    FakeDesktop desktop(links_desktop({}, /*hidden=*/true));
    auto main = desktop.windows->fake("main");
    ASSERT_FALSE(main->shown);
    FakeSingleInstance instance;
    app::serve_second_starts(desktop.app(), instance);
    ASSERT_TRUE(instance.second_start);
    // Served on a runtime thread, as the real listener does; the window work is posted.
    std::thread([&] { instance.second_start({{"/usr/bin/kavra", "kavra://open/c/abc", "--hidden"}, "/tmp"}); }).join();
    ASSERT_TRUE(desktop.pump_until([&] { return main->shown; }));
    EXPECT_EQ(main->focus_count, 1);
    // The argument list arrives whole and in order, program path and flags included; picking out
    // the link is left to the receiver. The fake only records it, so no ui:command follows.
    EXPECT_EQ(desktop.deep_links->second_starts,
              (std::vector<std::vector<std::string>>{{"/usr/bin/kavra", "kavra://open/c/abc", "--hidden"}}));
    EXPECT_EQ(desktop.payloads("ui:command"), std::vector<Json>{});
}

TEST(InstanceLinksTest, HandedOverLinksOpenTheirPathsInOrder)
{
    struct Row {
        const char* name;
        std::vector<std::string> urls;
        std::vector<std::string> opened;
    };
    const Row rows[] = {
        {"one link", {"kavra://open/c/abc"}, {"/c/abc"}},
        {"two links in order", {"kavra://open/c/1", "kavra:settings"}, {"/c/1", "/settings"}},
        {"a path with a comma opens nothing", {"kavra://open/c/a,b"}, {}},
        {"another scheme opens nothing", {"https://example.com/c/1"}, {}},
        {"a text that is no URL drops the list", {"kavra://open/c/1", "не адрес"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDesktop desktop(links_desktop());
        ASSERT_EQ(desktop.deep_links->listeners.size(), 1u);
        // Called directly with no pumping after it, so the events and the window must change
        // before the listener returns.
        desktop.deep_links->listeners[0](row.urls);
        std::vector<Json> expected;
        for (const auto& path : row.opened)
            expected.push_back(Json{{"name", "open"}, {"path", path}});
        EXPECT_EQ(desktop.payloads("ui:command"), expected);
        // The window appears only when something opened. In the last row the good first link is
        // dropped along with the bad text, so it stays hidden.
        EXPECT_EQ(desktop.windows->fake("main")->shown, !row.opened.empty());
    }
}

TEST(InstanceLinksTest, StartLinkWaitsForTheFirstUiReadyOnly)
{
    FakeDesktop desktop(links_desktop({"kavra://open/c/a,b", "kavra://open/c/abc", "kavra://open/c/def"}));
    EXPECT_EQ(desktop.payloads("ui:command"), std::vector<Json>{});
    // The first link is unusable because of its comma, so the second one is answered; the third is
    // not kept for the next call.
    EXPECT_EQ(desktop.invoke("ui_ready").result, Json("/c/abc"));
    EXPECT_EQ(desktop.invoke("ui_ready").result, Json(nullptr));
}

// Registering runs a program that may take seconds on a busy machine: the main thread, whose
// loop shows the first window, never runs it.
TEST(InstanceLinksTest, RegistersTheSchemesOffTheMainThread)
{
    FakeDesktop desktop(links_desktop());
    ASSERT_TRUE(desktop.pump_until([&] { return !desktop.deep_links->schemes().empty(); }));
    EXPECT_EQ(desktop.deep_links->schemes(), std::vector<std::string>{"kavra"});
    for (auto thread : desktop.deep_links->registering_threads())
        EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(InstanceLinksTest, NoStartLinkLeavesNothingPending)
{
    // One link has a foreign scheme and the other a plus sign in its path, so neither may become
    // the pending path.
    FakeDesktop desktop(links_desktop({"https://example.com", "kavra://open/c/a+b"}));
    EXPECT_EQ(desktop.app().state<host::Shell>().pending_path(), std::nullopt);
}

}  // namespace
}  // namespace kavra::test
