// The real program's tray, driven the way a tray host drives it: the program runs on a private
// session bus whose StatusNotifierWatcher is the test's, and the test clicks its menu and
// activates its icon over D-Bus. Needs a display (run under xvfb-run).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/fake_portal.hpp"
#include "platform/fake_status_notifier_watcher.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* shortcut_label = "Быстрый вопрос по Alt+Space";

class TrayProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!has_display())
            GTEST_SKIP() << "no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"";
        ASSERT_FALSE(bus_.address().empty());
        watcher_ = std::make_unique<FakeStatusNotifierWatcher>(bus_.address());
        ASSERT_TRUE(watcher_->ready());
        log_ = home_.path() / "program.log";
    }

    // Starts the program (it inherits the private bus as its session bus) and waits until its
    // page runs and its item registered with the watcher.
    std::unique_ptr<Program> start(std::vector<std::string> args = {})
    {
        auto program = std::make_unique<Program>(KAVRA_FIXTURE_PROGRAM, home_.path(), log_, std::move(args));
        EXPECT_TRUE(eventually([&] { return read_all(log_).find("app_info ") != std::string::npos; }))
            << read_all(log_);
        EXPECT_TRUE(eventually([&] { return !watcher_->items().empty(); })) << read_all(log_);
        if (!watcher_->items().empty())
            host_ = std::make_unique<TrayHostView>(bus_.address(), watcher_->items().front());
        return program;
    }

    int mark_of(const std::string& label)
    {
        for (const auto& entry : host_->visible_menu()) {
            if (entry.label == label)
                return entry.toggle_state;
        }
        return -2;
    }

    Json settings()
    {
        auto parsed = parse_json(read_all(home_.path() / ".kavra" / "settings.json"));
        return parsed ? *parsed : Json();
    }

    // The program ended by itself: it waits as a zombie for the test to collect its status.
    static bool ended(pid_t pid)
    {
        std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
        auto state_at = stat.rfind(')');
        return state_at != std::string::npos && state_at + 2 < stat.size() && stat[state_at + 2] == 'Z';
    }

    TempDir home_;
    PrivateSessionBus bus_;
    std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
    std::unique_ptr<TrayHostView> host_;
    fs::path log_;
};

TEST_F(TrayProgramTest, ShortcutItemSwitchesTheQuickShortcut)
{
    auto program = start();
    ASSERT_TRUE(host_);
    int item = host_->id_of(shortcut_label);
    ASSERT_GE(item, 0);

    struct Step {
        int mark;
        bool stored;
    };
    for (const auto& step : {Step{0, false}, Step{1, true}}) {
        SCOPED_TRACE(step.stored ? "switched on" : "switched off");
        ASSERT_TRUE(host_->click(item));
        EXPECT_TRUE(eventually([&] {
            auto stored = settings();
            return mark_of(shortcut_label) == step.mark && stored.is_object() && stored.contains("shortcut") &&
                   stored["shortcut"] == step.stored;
        })) << "mark " << mark_of(shortcut_label) << ", settings " << settings().dump() << "\n"
            << read_all(log_);
    }
    EXPECT_EQ(program->stop(), 0) << read_all(log_);
}

TEST_F(TrayProgramTest, SecondaryActivationShowsTheHiddenMainWindow)
{
    auto program = start({"--hidden"});
    ASSERT_TRUE(host_);
    ASSERT_TRUE(eventually([&] { return read_all(log_).find("reveal fall-back done") != std::string::npos; }))
        << read_all(log_);
    ASSERT_EQ(visible_windows(program->pid()), std::vector<std::string>{});

    ASSERT_TRUE(host_->secondary_activate());
    EXPECT_TRUE(eventually([&] { return visible_windows(program->pid()).size() == 1; })) << read_all(log_);
    EXPECT_EQ(program->stop(), 0) << read_all(log_);
}

TEST_F(TrayProgramTest, QuitItemEndsTheProgram)
{
    auto program = start();
    ASSERT_TRUE(host_);
    int quit = host_->id_of("Выйти из «Кавры»");
    ASSERT_GE(quit, 0);
    // The program may end before it answers the click.
    (void)host_->click(quit);
    EXPECT_TRUE(eventually([&] { return ended(program->pid()); })) << read_all(log_);
    EXPECT_EQ(program->stop(), 0) << read_all(log_);
}

}  // namespace
}  // namespace kavra::test
