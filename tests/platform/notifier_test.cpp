#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/notify.hpp"
#include "app/windows.hpp"
#include "platform/notifier.hpp"
#include "platform/fake_bus_service.hpp"
#include "platform/fake_notification_server.hpp"
#include "platform/fake_portal.hpp"
#include "support/app_harness.hpp"

namespace kavra::test {
namespace {

using namespace std::chrono_literals;

// The command `notify` through the real dispatcher, with the real notifier behind it.
class NotifyCommandTest : public ::testing::Test {
protected:
    NotifyCommandTest()
    {
        app::DesktopFacilities facilities;
        facilities.notifier = platform::make_notifier(2000ms);
        harness_.app().manage(std::make_shared<app::Desktop>(std::move(facilities)));
    }

    PrivateSessionBus bus_;
    FakeNotificationServer server_{bus_.address(), /*body_markup=*/false};
    AppHarness harness_;
};

TEST_F(NotifyCommandTest, SendsTheTrimmedAndCutToastWithItsHints)
{
    ASSERT_TRUE(server_.ready());
    const std::string letters_130 = [] {
        std::string text;
        for (int i = 0; i < 130; ++i)
            text += "ж";
        return text;
    }();
    const std::string long_body(450, 'b');
    struct Row {
        const char* name;
        Json args;
        std::string summary;
        std::string body;
    };
    const Row rows[] = {
        {"title trimmed, no body", {{"title", " Готово "}, {"body", nullptr}}, "Готово", ""},
        {"120 Cyrillic letters stay whole; the body keeps 400",
         {{"title", letters_130}, {"body", long_body}},
         letters_130.substr(0, 120 * 2),
         long_body.substr(0, 400)},
        {"a blank body is left out", {{"title", "Ответ"}, {"body", "   "}}, "Ответ", ""},
        {"the body is trimmed", {{"title", "Ответ"}, {"body", "\u00a0 текст \n"}}, "Ответ", "текст"},
    };
    std::size_t sent = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = harness_.invoke("notify", row.args);
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        EXPECT_EQ(*outcome.result, Json(nullptr));
        ASSERT_TRUE(server_.wait_for(++sent));
        auto toast = server_.received().back();
        EXPECT_EQ(toast.summary, row.summary);
        EXPECT_EQ(toast.body, row.body);
        EXPECT_EQ(toast.app_name, "Кавра");
        EXPECT_EQ(toast.text_hints["desktop-entry"], "app.kavra.desktop");
        EXPECT_EQ(toast.text_hints["sound-name"], "message-new-instant");
        EXPECT_FALSE(toast.suppress_sound.has_value());
    }
}

TEST_F(NotifyCommandTest, BlankTitleFailsAndSendsNothing)
{
    ASSERT_TRUE(server_.ready());
    auto outcome = harness_.invoke("notify", {{"title", " \t\u3000 "}, {"body", "текст"}});
    EXPECT_EQ(outcome.error, "пустой заголовок");
    // A toast sent after it is the first the server sees.
    ASSERT_TRUE(harness_.invoke("notify", {{"title", "после"}}).ok());
    ASSERT_TRUE(server_.wait_for(1));
    auto received = server_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "после");
}

TEST_F(NotifyCommandTest, SoundOffSuppressesTheSound)
{
    ASSERT_TRUE(server_.ready());
    ASSERT_TRUE(harness_.invoke("settings_set", {{"patch", {{"notificationSound", false}}}}).ok());
    ASSERT_TRUE(harness_.invoke("notify", {{"title", "Тихо"}}).ok());
    ASSERT_TRUE(server_.wait_for(1));
    auto toast = server_.received().back();
    EXPECT_EQ(toast.suppress_sound, std::optional<bool>(true));
    EXPECT_FALSE(toast.text_hints.contains("sound-name"));
    EXPECT_EQ(toast.text_hints["desktop-entry"], "app.kavra.desktop");
}

TEST(NotifierTest, EscapesBodiesOnlyForServersThatReadMarkup)
{
    struct Row {
        const char* name;
        bool body_markup;
        std::string body;
    };
    const Row rows[] = {
        {"markup server", true, "&lt;b&gt;x&lt;/b&gt; &amp; y"},
        {"plain server", false, "<b>x</b> & y"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PrivateSessionBus bus;
        FakeNotificationServer server(bus.address(), row.body_markup);
        ASSERT_TRUE(server.ready());
        auto notifier = platform::make_notifier(2000ms);
        // Twice: the second toast uses the capability learnt by the first.
        for (int round = 1; round <= 2; ++round) {
            ASSERT_TRUE(notifier->show(platform::Toast{"Ответ", "<b>x</b> & y", true}));
            ASSERT_TRUE(server.wait_for(static_cast<std::size_t>(round)));
            EXPECT_EQ(server.received().back().body, row.body);
        }
        // The title is never markup.
        ASSERT_TRUE(notifier->show(platform::Toast{"a < b", std::nullopt, true}));
        ASSERT_TRUE(server.wait_for(3));
        EXPECT_EQ(server.received().back().summary, "a < b");
    }
}

TEST(NotifierTest, FailsWithItsOwnTextWhenNoServerAnswers)
{
    PrivateSessionBus bus;
    {
        SCOPED_TRACE("no server on the bus");
        auto notifier = platform::make_notifier(300ms);
        auto shown = notifier->show(platform::Toast{"Готово", "текст", true});
        ASSERT_FALSE(shown);
        EXPECT_TRUE(shown.error().message.starts_with("не удалось показать уведомление: ")) << shown.error().message;
    }
    {
        SCOPED_TRACE("a server that never answers: the call ends at its bound");
        FakeNotificationServer hung(bus.address(), /*body_markup=*/false, /*answers=*/false);
        ASSERT_TRUE(hung.ready());
        auto notifier = platform::make_notifier(300ms);
        auto shown = notifier->show(platform::Toast{"Готово", std::nullopt, true});
        ASSERT_FALSE(shown);
        EXPECT_TRUE(shown.error().message.starts_with("не удалось показать уведомление: ")) << shown.error().message;
        EXPECT_EQ(hung.received().size(), 1u);
    }
}

TEST(NotifierTest, ToastsFromManyThreadsAllArrive)
{
    PrivateSessionBus bus;
    FakeNotificationServer server(bus.address(), /*body_markup=*/true);
    ASSERT_TRUE(server.ready());
    std::shared_ptr<platform::Notifier> notifier = platform::make_notifier(5000ms);
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto shown = notifier->show(
                    platform::Toast{"поток " + std::to_string(t), "сообщение " + std::to_string(i), i % 2 == 0});
                if (!shown) {
                    std::lock_guard held(failures_mutex);
                    failures.push_back(shown.error().message);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_TRUE(server.wait_for(200));
    EXPECT_EQ(server.received().size(), 200u);
}

}  // namespace
}  // namespace kavra::test
