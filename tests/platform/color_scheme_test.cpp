// The desktop's colour-scheme preference, read from a stand-in desktop portal on a private
// session bus: the current value, its changes, the older portals' Read, and no portal at all.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/fake_portal.hpp"
#include "platform/linux/color_scheme.hpp"

namespace kavra::test {
namespace {

using platform::linux_shell::ColorScheme;

// Runs the default main context until `done` holds; the bound only ends a broken run.
template<typename F>
bool pump_until(F done)
{
    // A periodic wake-up so a blocking iteration returns to check the deadline.
    guint tick = g_timeout_add(50, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

TEST(ColorSchemeTest, ReadsThePortalsValueAndFollowsItsChanges)
{
    struct Row {
        const char* name;
        guint32 value;
        bool has_read_one;
        ColorScheme expected;
    };
    const Row rows[] = {
        {"dark through ReadOne", 1, true, ColorScheme::dark},
        {"light through the older Read", 2, false, ColorScheme::light},
        {"no preference", 0, true, ColorScheme::none},
        {"an unknown value", 7, true, ColorScheme::none},
    };
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ready());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        portal.value = row.value;
        portal.has_read_one = row.has_read_one;
        std::vector<ColorScheme> seen;
        auto watcher = platform::linux_shell::watch_color_scheme([&](ColorScheme scheme) { seen.push_back(scheme); });
        ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
        EXPECT_EQ(seen.front(), row.expected);
        EXPECT_EQ(watcher->current(), row.expected);

        // Other settings pass by; the colour scheme's change arrives.
        ColorScheme flipped = row.expected == ColorScheme::dark ? ColorScheme::light : ColorScheme::dark;
        portal.announce("org.freedesktop.appearance", "accent-color", 1);
        portal.announce("org.gnome.desktop.interface", "color-scheme", 1);
        portal.announce("org.freedesktop.appearance", "color-scheme", flipped == ColorScheme::dark ? 1 : 2);
        ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
        EXPECT_EQ(seen, (std::vector<ColorScheme>{row.expected, flipped}));
        EXPECT_EQ(watcher->current(), flipped);
    }
}

TEST(ColorSchemeTest, WithoutAPortalThereIsNoPreference)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    std::optional<ColorScheme> seen;
    auto watcher = platform::linux_shell::watch_color_scheme([&](ColorScheme scheme) { seen = scheme; });
    ASSERT_TRUE(pump_until([&] { return seen.has_value(); }));
    EXPECT_EQ(*seen, ColorScheme::none);
}

}  // namespace
}  // namespace kavra::test
