// The X11 global shortcut in this process: keys typed with xdotool (XTest) reach the handler
// once per physical press whatever the lock keys and however long the key is held, and a grab
// held by another X client refuses ours. The other client is a registrar on a display
// connection of its own. Needs a display (run under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/desktop_shell.hpp"
#include "platform/linux/x11_shortcuts.hpp"
#include "platform/live/live_support.hpp"
#include "platform/live/x11_keys.hpp"
#include "platform/shortcut.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// Counts what one handler was told.
struct KeyCount {
    std::atomic<int> pressed{0};
    std::atomic<int> released{0};

    std::function<void(platform::ShortcutState)> handler()
    {
        return [this](platform::ShortcutState state) {
            if (state == platform::ShortcutState::pressed)
                ++pressed;
            else
                ++released;
        };
    }
};

class X11ShortcutTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!has_display())
            GTEST_SKIP() << "no display: run under xvfb-run";
        ASSERT_TRUE(platform::init_display());
        auto made = platform::make_desktop_shell(std::make_shared<OnePageHost>("<!doctype html><html></html>"),
                                                 live_shell_settings(data_.path()));
        ASSERT_TRUE(made);
        shell_ = *made;
        registrar_ = platform::make_shortcut_registrar();
    }

    void TearDown() override
    {
        registrar_.reset();
        shell_.reset();
    }

    // Runs the window loop while `driver` types on a thread of its own; the keys reach the
    // handlers only while the loop runs.
    void drive(const std::function<void()>& driver)
    {
        std::thread typing([&] {
            driver();
            shell_->post([this] { shell_->quit(); });
        });
        run_bounded(*shell_);
        typing.join();
    }

    // Runs `work` on the main thread from the driver's thread and returns its answer; none
    // when the loop has stopped answering.
    template<typename F>
    std::optional<Result<void>> on_main(F work)
    {
        auto answer = std::make_shared<std::promise<Result<void>>>();
        auto future = answer->get_future();
        shell_->post([answer, work] { answer->set_value(work()); });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    TempDir data_;
    std::shared_ptr<platform::DesktopShell> shell_;
    std::unique_ptr<platform::ShortcutRegistrar> registrar_;
};

TEST_F(X11ShortcutTest, OnePressIsOnePressWhateverTheLockKeys)
{
    KeyCount keys;
    ASSERT_TRUE(registrar_->register_shortcut("Alt+Space", keys.handler()));

    struct Row {
        const char* name;
        bool num_lock;
        bool caps_lock;
    };
    const Row rows[] = {
        {"no lock key", false, false},
        {"NumLock on", true, false},
        {"CapsLock on", false, true},
        {"NumLock and CapsLock on", true, true},
    };
    drive([&] {
        int expected = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            LockKey num("Num_Lock", "Num Lock", row.num_lock);
            LockKey caps("Caps_Lock", "Caps Lock", row.caps_lock);
            ASSERT_EQ(num.on(), row.num_lock);
            ASSERT_EQ(caps.on(), row.caps_lock);
            xdotool("key alt+space");
            ++expected;
            EXPECT_TRUE(eventually([&] { return keys.released == expected; })) << keys.released.load();
            EXPECT_EQ(keys.pressed.load(), expected);
        }
    });
    EXPECT_EQ(keys.pressed.load(), 4);
    EXPECT_EQ(keys.released.load(), 4);
}

TEST_F(X11ShortcutTest, AHeldKeyThatRepeatsIsOnePress)
{
    KeyCount keys;
    ASSERT_TRUE(registrar_->register_shortcut("Alt+Space", keys.handler()));
    QuickAutoRepeat repeat;
    ASSERT_GT(repeat.delay().count(), 0);
    drive([&] {
        xdotool("keydown alt+space");
        // The one deliberate pause: the key held past the repeat delay, so the server sends
        // repeats (about ten at 30 a second).
        std::this_thread::sleep_for(repeat.delay() + std::chrono::milliseconds(300));
        xdotool("keyup alt+space");
        EXPECT_TRUE(eventually([&] { return keys.released == 1; })) << keys.released.load();
        // A second press after the hold counts again: the hold left nothing stuck.
        xdotool("key alt+space");
        EXPECT_TRUE(eventually([&] { return keys.released == 2; })) << keys.released.load();
    });
    EXPECT_EQ(keys.pressed.load(), 2);
    EXPECT_EQ(keys.released.load(), 2);
}

TEST_F(X11ShortcutTest, RegisteringTwiceHoldsOneGrabThatOneUnregisterReleases)
{
    KeyCount first, second, other_keys;
    ASSERT_TRUE(registrar_->register_shortcut("Alt+Space", first.handler()));
    ASSERT_TRUE(registrar_->register_shortcut("Alt+Space", second.handler()));
    auto other = platform::make_shortcut_registrar_on_display(std::getenv("DISPLAY"));

    drive([&] {
        // The newest handler answers, once.
        xdotool("key alt+space");
        EXPECT_TRUE(eventually([&] { return second.released == 1; })) << second.released.load();
        EXPECT_EQ(second.pressed.load(), 1);
        EXPECT_EQ(first.pressed.load(), 0);

        auto refused = on_main([&] { return other->register_shortcut("Alt+Space", other_keys.handler()); });
        ASSERT_TRUE(refused);
        ASSERT_FALSE(*refused);
        EXPECT_EQ(refused->error().message, x11_taken_text);

        auto released = on_main([&] { return registrar_->unregister_shortcut("Alt+Space"); });
        ASSERT_TRUE(released);
        EXPECT_TRUE(*released);
        auto taken = on_main([&] { return other->register_shortcut("Alt+Space", other_keys.handler()); });
        ASSERT_TRUE(taken);
        EXPECT_TRUE(*taken) << taken->error().message;

        // The keys now go to the other client alone.
        xdotool("key alt+space");
        EXPECT_TRUE(eventually([&] { return other_keys.released == 1; })) << other_keys.released.load();
        EXPECT_EQ(second.pressed.load(), 1);
    });
}

TEST_F(X11ShortcutTest, AnotherClientsGrabRefusesOursAndLeavesUsHoldingNothing)
{
    KeyCount ours, theirs;
    auto other = platform::make_shortcut_registrar_on_display(std::getenv("DISPLAY"));
    ASSERT_TRUE(other->register_shortcut("Alt+Space", theirs.handler()));

    auto refused = registrar_->register_shortcut("Alt+Space", ours.handler());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, x11_taken_text);
    // Not registered, so unregistering is a no-op, and once the other client lets go the
    // grab is free for a third one.
    EXPECT_TRUE(registrar_->unregister_shortcut("Alt+Space"));
    ASSERT_TRUE(other->unregister_shortcut("Alt+Space"));
    auto third = platform::make_shortcut_registrar_on_display(std::getenv("DISPLAY"));
    EXPECT_TRUE(third->register_shortcut("Alt+Space", theirs.handler()));
    ASSERT_TRUE(third->unregister_shortcut("Alt+Space"));

    // A refusal is not remembered: with the keys free ours registers and hears them.
    ASSERT_TRUE(registrar_->register_shortcut("Alt+Space", ours.handler()));
    drive([&] {
        xdotool("key alt+space");
        EXPECT_TRUE(eventually([&] { return ours.released == 1; })) << ours.released.load();
    });
    EXPECT_EQ(ours.pressed.load(), 1);
    EXPECT_EQ(theirs.pressed.load(), 0);
}

// While the key is down the server moves the keyboard focus to the grab; a window of the
// program must not take that for losing focus, or a window that hides when it loses focus
// would hide on every press.
TEST_F(X11ShortcutTest, APressLeavesTheFocusedWindowFocused)
{
    KeyCount keys;
    ASSERT_TRUE(registrar_->register_shortcut("Alt+Space", keys.handler()));
    std::atomic<int> focus_outs{0};
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "focus.html";
    spec.title = "shortcut-focus-probe";
    platform::WindowEvents events;
    events.focus_changed = [&](platform::WebWindow&, bool focused) {
        if (!focused)
            ++focus_outs;
    };
    auto window = shell_->create(spec, std::move(events));
    ASSERT_TRUE(window);
    (*window)->show();
    auto focus = shell_->window_focus();
    drive([&] {
        std::string id;
        ASSERT_TRUE(eventually([&] {
            id = command_output("xdotool search --onlyvisible --name '^shortcut-focus-probe$' 2>/dev/null");
            return !id.empty();
        }));
        id = id.substr(0, id.find('\n'));
        xdotool("windowfocus --sync " + id);
        ASSERT_TRUE(eventually([&] { return focus->any_window_focused(); }));
        focus_outs = 0;
        xdotool("key alt+space");
        // The grab's focus-out comes before the press and the release, so by now it has been
        // handled, had it got through.
        EXPECT_TRUE(eventually([&] { return keys.released == 1; })) << keys.released.load();
        EXPECT_TRUE(focus->any_window_focused());
    });
    EXPECT_EQ(keys.pressed.load(), 1);
    EXPECT_EQ(focus_outs.load(), 0);
}

TEST_F(X11ShortcutTest, LabelsNameModifiersAndAKey)
{
    struct Row {
        const char* accelerator;
        bool readable;
    };
    const Row rows[] = {
        {"Ctrl+Shift+F12", true},
        {"Super+a", true},
        {"ctrl+alt+Return", true},
        {"Hyper+Space", false},
        {"Alt+", false},
        {"Alt+NoSuchKey", false},
        {"", false},
    };
    auto other = platform::make_shortcut_registrar_on_display(std::getenv("DISPLAY"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.accelerator);
        auto registered = registrar_->register_shortcut(row.accelerator, [](platform::ShortcutState) {});
        EXPECT_EQ(bool(registered), row.readable) << (registered ? "" : registered.error().message);
        if (!registered) {
            EXPECT_EQ(registered.error().code, ErrorCode::invalid_argument);
            continue;
        }
        // Really grabbed: another client is refused until ours lets go.
        EXPECT_FALSE(other->register_shortcut(row.accelerator, [](platform::ShortcutState) {}));
        EXPECT_TRUE(registrar_->unregister_shortcut(row.accelerator));
        EXPECT_TRUE(other->register_shortcut(row.accelerator, [](platform::ShortcutState) {}));
        EXPECT_TRUE(other->unregister_shortcut(row.accelerator));
    }
    // The label's case does not make another shortcut.
    ASSERT_TRUE(registrar_->register_shortcut("Alt+Space", [](platform::ShortcutState) {}));
    EXPECT_TRUE(registrar_->unregister_shortcut("alt+space"));
    EXPECT_TRUE(other->register_shortcut("Alt+Space", [](platform::ShortcutState) {}));
}

TEST_F(X11ShortcutTest, WithoutAnX11DisplayRegisteringFails)
{
    for (const char* name : {"", ":4321"}) {
        SCOPED_TRACE(name);
        auto registrar = platform::make_shortcut_registrar_on_display(name);
        auto registered = registrar->register_shortcut("Alt+Space", [](platform::ShortcutState) {});
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().message, "нет дисплея X11");
        EXPECT_TRUE(registrar->unregister_shortcut("Alt+Space"));
    }
}

}  // namespace
}  // namespace kavra::test
