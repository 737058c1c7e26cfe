/*
 * Drives update checks from their three starting points: the check_updates command, the tray item
 * and the periodic timer. A fake site serves the release description, and a test sets the answer
 * before the check that should read it. The outcome is then read from the command's reply, the
 * "update" payloads sent to the windows, the Pending state, the tray text and the toasts. Replies
 * come back directly, while tray text and toasts arrive later, so those are waited for by pumping
 * the desktop.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/app_config.hpp"
#include "site/fake_site.hpp"
#include "site/pending.hpp"
#include "site/site_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::site::update {
namespace {

using test::ScriptedReply;

const std::string description_path = "/desktop/latest.json";

// Builds the JSON by joining strings without escaping, so neither argument may hold a quote or a
// backslash. The platform can be changed to describe a release with no package for this machine.
std::string description(const std::string& version, const std::string& platform = "linux-x86_64")
{
    return R"({"version":")" + version + R"(","notes":"Новое","platforms":{")" + platform
           + R"(":{"url":"https://example.com/kavra","signature":"c2ln"}}})";
}

const std::string available_text = "Поставится само, когда «Кавра» ничего не делает. Обновить сейчас — кнопкой внизу "
                                   "боковой панели или в меню «Кавра».";

class UpdateCheckTest : public ::testing::Test {
protected:
    // The periodic check is put off past every test unless a test brings it forward.
    std::unique_ptr<test::FakeDesktop> open(std::chrono::milliseconds first_check = std::chrono::hours(1),
                                            std::chrono::milliseconds interval = std::chrono::hours(6))
    {
        // The timing fields hold whole seconds and duration_cast cuts the rest off: 500 ms becomes
        // 0 s, which means at once. Pass zero or full seconds.
        Timing timing = test::site_test_timing(std::make_shared<test::RetryWaits>());
        timing.update_first_check = std::chrono::duration_cast<std::chrono::seconds>(first_check);
        timing.update_check_interval = std::chrono::duration_cast<std::chrono::seconds>(interval);
        return std::make_unique<test::FakeDesktop>(test::site_desktop_options(site_.address(), false, timing));
    }

    // Waits until at least `count` toasts exist, counted from the start of the desktop and not
    // from the last call. The result of the wait is dropped, so a caller has to assert the size
    // before it indexes the list.
    std::vector<platform::Toast> toasts_after(test::FakeDesktop& desktop, std::size_t count)
    {
        desktop.pump_until([&] { return desktop.notifier->toasts().size() >= count; });
        return desktop.notifier->toasts();
    }

    // A build that updates itself: the check verifies nothing, so any key does.
    test::ScopedEnv key_{"KAVRA_UPDATER_PUBKEY", std::string("a key")};
    // Belongs to the fixture while each desktop is a local of its test, so the site is still there
    // when the desktop shuts down.
    test::FakeSite site_;
};

// Nothing verifies against the placeholder key: a build without the release key never asks
// for a release, however the check is started, and says so.
TEST_F(UpdateCheckTest, ABuildWithoutTheReleaseKeyNeverChecks)
{
    // Overrides the fixture's key before the desktop is created. The site still offers a newer
    // release, so silence later on cannot come from having nothing to find.
    test::ScopedEnv no_key("KAVRA_UPDATER_PUBKEY", std::nullopt);
    site_.answer(description_path, ScriptedReply::json(200, description("0.2.0")));
    auto desktop = open(std::chrono::milliseconds(0), std::chrono::milliseconds(0));

    EXPECT_EQ(desktop->invoke("update_status").result.value_or(Json("none")), (Json{{"state", "off"}}));
    EXPECT_EQ(desktop->reply_of("check_updates", Json::object()),
              (Json{{"ok", false}, {"error", "эта сборка не обновляется сама"}}));
    desktop->tray->click("update");
    const auto toasts = toasts_after(*desktop, 1);
    ASSERT_EQ(toasts.size(), 1u);
    // The tray says what «О приложении» says of such a build: no check failed.
    EXPECT_EQ(toasts[0].title, "Эта сборка не обновляется сама");
    EXPECT_EQ(toasts[0].body, "");
    // The periodic check, due at once and every moment after, would have asked by now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Ends early if a request shows up, which is the failure; otherwise the deadline ends it after
    // 500 ms. With both delays at zero, that leaves room for many periodic checks.
    desktop->pump_until(
        [&] { return !site_.requests_for(description_path).empty() || std::chrono::steady_clock::now() > deadline; });
    EXPECT_TRUE(site_.requests_for(description_path).empty());
    EXPECT_TRUE(site_.server.requests().empty());
    EXPECT_TRUE(desktop->payloads("update").empty());
    EXPECT_FALSE(desktop->app().state<Pending>().available());
}

TEST_F(UpdateCheckTest, ANewerReleaseIsRecordedAnnouncedAndShownInTheTray)
{
    site_.answer(description_path, ScriptedReply::json(200, description("0.2.0")));
    auto desktop = open();
    // A null result means that no update is known. The "none" fallback stands for a call that gave
    // no result at all, so a failed command cannot pass for null.
    EXPECT_EQ(desktop->invoke("update_status").result.value_or(Json("none")), Json(nullptr));

    const Json reply = desktop->reply_of("check_updates", Json::object());
    EXPECT_EQ(reply, (Json{{"ok", true}, {"value", "0.2.0"}}));
    const Json expected = {{"notes", "Новое"}, {"state", "available"}, {"version", "0.2.0"}};
    ASSERT_EQ(desktop->payloads("update"), std::vector<Json>{expected});
    EXPECT_EQ(desktop->invoke("update_status").result.value_or(Json("none")), expected);
    // Comparing the dumped text also fixes the key order and the unescaped Cyrillic, which the
    // comparison of Json values above does not show.
    EXPECT_EQ(desktop->invoke("update_status").result.value_or(Json("none")).dump(),
              R"({"notes":"Новое","state":"available","version":"0.2.0"})");
    // The tray text follows the check on its own schedule and may still be empty when the reply is
    // in.
    desktop->pump_until([&] { return !desktop->tray->update->text.empty(); });
    EXPECT_EQ(desktop->tray->update->text, "Обновить до 0.2.0 и перезапустить");
    EXPECT_EQ(desktop->app().state<Pending>().available(), "0.2.0");
    EXPECT_TRUE(desktop->notifier->toasts().empty()) << "the front end shows its own toast";
}

TEST_F(UpdateCheckTest, CheckUpdatesAnswersEveryDescription)
{
    struct Case {
        const char* name;
        ScriptedReply reply;
        Json expected;
    };
    // In semantic versioning a pre-release ranks below its own release, so the running version
    // with "-rc.1" counts as older. By the same order 9.0.0-rc.1 is newer than the running version
    // and is offered. The rows share one desktop, so the payload count after the loop covers the
    // whole table.
    const std::vector<Case> cases = {
        {"the running version", ScriptedReply::json(200, description(std::string(host::app_version))),
         Json{{"ok", true}, {"value", nullptr}}},
        {"its pre-release", ScriptedReply::json(200, description(std::string(host::app_version) + "-rc.1")),
         Json{{"ok", true}, {"value", nullptr}}},
        {"older", ScriptedReply::json(200, description("0.0.5")), Json{{"ok", true}, {"value", nullptr}}},
        {"a newer pre-release", ScriptedReply::json(200, description("9.0.0-rc.1")),
         Json{{"ok", true}, {"value", "9.0.0-rc.1"}}},
        {"not semver", ScriptedReply::json(200, description("x")),
         Json{{"ok", false}, {"error", "в описании обновления неверная версия «x»"}}},
        {"HTML", ScriptedReply::text(200, "<html>сайт</html>"),
         Json{{"ok", false}, {"error", "описание обновления не читается: это не JSON"}}},
        {"no package here", ScriptedReply::json(200, description("9.0.0", "windows-x86_64")),
         Json{{"ok", false}, {"error", "в описании обновления нет пакета для " + platform_key()}}},
        {"404", ScriptedReply::text(404, "нет"),
         Json{{"ok", false}, {"error", "описание обновления: сайт ответил ошибкой 404"}}},
    };
    auto desktop = open();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        site_.answer(description_path, row.reply);
        EXPECT_EQ(desktop->reply_of("check_updates", Json::object()), row.expected);
    }
    // Only the newer pre-release was announced.
    ASSERT_EQ(desktop->payloads("update").size(), 1u);
    EXPECT_EQ(desktop->payloads("update")[0]["version"], "9.0.0-rc.1");
    EXPECT_TRUE(desktop->notifier->toasts().empty());
}

TEST_F(UpdateCheckTest, ThePeriodicCheckAnnouncesAVersionOnce)
{
    site_.answer(description_path, ScriptedReply::json(200, description("0.2.0")));
    auto desktop = open(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    // A zero interval makes the checks follow one another, so three requests prove that the same
    // version was found repeatedly before the toasts are counted.
    ASSERT_TRUE(desktop->pump_until([&] { return site_.requests_for(description_path).size() >= 3; }));
    const auto toasts = toasts_after(*desktop, 1);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Доступно «Кавра» 0.2.0");
    EXPECT_EQ(toasts[0].body, available_text);
    EXPECT_FALSE(toasts[0].sound);
    // The third request may have been seen before its answer was handled, so two payloads is the
    // most that can be relied on here.
    EXPECT_GE(desktop->payloads("update").size(), 2u) << "every check tells the windows";
}

TEST_F(UpdateCheckTest, TheTrayCheckTellsTheUserWhatItFound)
{
    auto desktop = open();
    site_.answer(description_path, ScriptedReply::json(200, description(std::string(host::app_version))));
    desktop->tray->click("update");
    auto toasts = toasts_after(*desktop, 1);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Обновлений нет");
    EXPECT_EQ(toasts[0].body, "У вас последняя версия — " + std::string(host::app_version) + ".");

    site_.answer(description_path, ScriptedReply::text(500, "сбой"));
    desktop->tray->click("update");
    // Earlier toasts stay in the notifier's list. Waiting for two is what makes this wait for the
    // second click; waiting for one would return at once.
    toasts = toasts_after(*desktop, 2);
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[1].title, "Не удалось проверить обновления");
    EXPECT_EQ(toasts[1].body, "описание обновления: сайт ответил ошибкой 500");

    site_.answer(description_path, ScriptedReply::json(200, description("0.2.0")));
    desktop->tray->click("update");
    toasts = toasts_after(*desktop, 3);
    ASSERT_EQ(toasts.size(), 3u);
    EXPECT_EQ(toasts[2].title, "Доступно «Кавра» 0.2.0");
}

TEST_F(UpdateCheckTest, ARunningInstallKeepsItsStateAndADownloadedPackageIsReady)
{
    site_.answer(description_path, ScriptedReply::json(200, description("0.2.0")));
    auto desktop = open();
    Pending& pending = desktop->app().state<Pending>();

    // Set by hand to imitate an install in progress. The check still answers with the version it
    // found, but it sends no payload and records nothing, so the state of the install is not
    // overwritten.
    pending.install_running = true;
    EXPECT_EQ(desktop->reply_of("check_updates", Json::object()), (Json{{"ok", true}, {"value", "0.2.0"}}));
    EXPECT_TRUE(desktop->payloads("update").empty());
    EXPECT_EQ(desktop->invoke("update_status").result.value_or(Json("none")), Json(nullptr));
    EXPECT_FALSE(pending.available());

    pending.install_running = false;
    // With a package already held for this version, the next check reports "ready" and does not
    // fall back to "available". The path need not exist, as nothing here opens the file.
    pending.set_ready("0.2.0", "package");
    EXPECT_EQ(desktop->reply_of("check_updates", Json::object()), (Json{{"ok", true}, {"value", "0.2.0"}}));
    ASSERT_EQ(desktop->payloads("update").size(), 1u);
    EXPECT_EQ(desktop->payloads("update")[0]["state"], "ready");
}

}  // namespace
}  // namespace kavra::site::update
