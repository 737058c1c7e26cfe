// The program's own attention service over the desktop's window-focus query: a question of
// the agent notifies only while no window of the program has focus, and only when no main
// window's page raises the notice itself.

#include "agent/runtime/run_fixture.hpp"

#include "agent/runtime/agent_services.hpp"
#include "app/windows.hpp"
#include "support/fake_platform.hpp"
#include "support/fake_windows.hpp"

namespace kavra::agent {
namespace {

class FocusNotifyTest : public RunFixture {
protected:
    FocusNotifyTest()
    {
        host::DesktopFacilities facilities;
        facilities.notifier = notifier;
        facilities.focus = focus;
        facilities.windows = windows;
        harness.app().manage(std::make_shared<host::Desktop>(std::move(facilities)));

        // Fake neighbours, but the production attention: it asks the desktop's focus query
        // and shows toasts through the desktop's notifier.
        auto services = fakes.make([](Params, Host host, State) -> BodyResult {
            Json request = {{"id", "q1"}, {"tool", "Bash"}};
            auto asking = host->ask(request, "q1");
            (void)co_await std::move(asking);
            co_return std::nullopt;
        });
        services->attention = make_production_services(harness.app())->attention;
        agent().set_services(services);
    }

    std::shared_ptr<test::FakeNotifier> notifier = std::make_shared<test::FakeNotifier>();
    std::shared_ptr<test::FakeWindowFocus> focus = std::make_shared<test::FakeWindowFocus>();
    std::shared_ptr<test::FakeWindowSystem> windows = std::make_shared<test::FakeWindowSystem>();
};

TEST_F(FocusNotifyTest, QuestionNotifiesOnlyWithoutAFocusedWindow)
{
    struct Row {
        const char* name;
        bool focused;
        bool main_window;
        std::size_t toasts;
    };
    const Row rows[] = {
        {"a focused window gets no notification", true, false, 0},
        {"no focused window gets exactly one", false, false, 1},
        // The main window's page notifies each question itself: one notice, not two.
        {"the main window's page notifies instead", false, true, 0},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string chat = "c" + std::to_string(++round);
        make_chat(chat);
        {
            std::lock_guard held(notifier->mutex);
            notifier->shown.clear();
        }
        focus->focused = row.focused;
        if (row.main_window && !windows->fake("main"))
            ASSERT_TRUE(windows->create(app::main_window_spec(), {}));
        int asked_before = focus->asked.load();
        ASSERT_TRUE(start(chat, "m1").ok());
        ASSERT_TRUE(wait_for("ask", static_cast<std::size_t>(round)));
        ASSERT_TRUE(harness.invoke("agent_reply", {{"chatId", chat}, {"id", "q1"}, {"reply", {{"decision", "allow"}}}})
                        .ok());
        // The notification, if any, is shown before the question waits for its reply.
        ASSERT_TRUE(wait_for("end", static_cast<std::size_t>(round)));
        EXPECT_GT(focus->asked.load(), asked_before) << "the focus query was consulted";
        auto toasts = notifier->toasts();
        ASSERT_EQ(toasts.size(), row.toasts);
        if (row.toasts == 1) {
            EXPECT_EQ(toasts[0].title, "Кавра ждёт разрешения");
            EXPECT_EQ(toasts[0].body, "Откройте чат, чтобы разрешить или отклонить действие");
        }
    }
}

}  // namespace
}  // namespace kavra::agent
