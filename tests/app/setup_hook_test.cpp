/*
 * Starts the app's setup on a fake desktop and checks what it leaves behind: registered states,
 * repaired files, messages on stderr, the window, the tray and notifications. Constructing
 * FakeDesktop runs the setup, so everything that should influence it goes into the options first.
 * The before_start hook gets the home folder and puts files there, while before_setup gets the
 * desktop and makes its fakes refuse. Tests that read stderr begin the capture before the
 * construction and end it right after. Most checks then look at the finished desktop without
 * running anything further.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <typeindex>

#include "host/power.hpp"
#include "host/shell_state.hpp"
#include "background/automations_store.hpp"
#include "background/telegram_state.hpp"
#include "browser/browser.hpp"
#include "chats/chat_store.hpp"
#include "core/credentials.hpp"
#include "core/home.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "ext/memory.hpp"
#include "agent/agent.hpp"
#include "llm/llm_runs.hpp"
#include "llm/provider_http.hpp"
#include "llm/providers.hpp"
#include "mcp/mcp_manager.hpp"
#include "site/api.hpp"
#include "site/webview_downloads.hpp"
#include "site/pending.hpp"
#include "site/session.hpp"
#include "support/fake_desktop.hpp"
#include "workspace/ssh_tools.hpp"
#include "workspace/terminals.hpp"

namespace kavra::test {
namespace {

// Whole seconds of the wall clock, cut down, the unit used for the run times and the file suffix
// below.
std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// record() needs the held lock, so `held` has to live until the flag has been read.
bool automations_blocked(host::App& app)
{
    auto& automations = app.state<background::Automations>();
    auto held = automations.lock();
    return automations.record(held).blocked.has_value();
}

TEST(SetupHookTest, RegistersTheStatesInOrder)
{
    FakeDesktop desktop;
    ASSERT_TRUE(desktop.setup_result);
    // The order is part of the check, so a state that moves in the setup has to move here too.
    const std::vector<std::type_index> expected = {
        typeid(site::Api),           typeid(site::Downloads),     typeid(llm::ProviderHttp),
        typeid(llm::LlmRuns),        typeid(agent::Agent),        typeid(workspace::Terminals),
        typeid(Settings),            typeid(site::Session),       typeid(Credentials),
        typeid(host::Shell),          typeid(llm::Providers),      typeid(chats::LocalChats),
        typeid(ext::Memory),         typeid(background::Automations), typeid(browser::Browser),
        typeid(workspace::Ssh),      typeid(mcp::McpManager),     typeid(background::Telegram),
        typeid(host::Power),          typeid(KavraHome),           typeid(site::Pending),
    };
    std::vector<std::type_index> seen;
    // States not listed above are skipped and may be registered anywhere between. A listed one
    // that is missing, repeated or out of place makes the two lists differ.
    for (const auto& type : desktop.app().registration_order()) {
        if (std::find(expected.begin(), expected.end(), type) != expected.end())
            seen.push_back(type);
    }
    EXPECT_EQ(seen, expected);
}

TEST(SetupHookTest, RestoresOnlyTokensOfTwentyBytes)
{
    struct Row {
        const char* name;
        std::size_t token_bytes;
        bool signed_in;
    };
    // The two lengths lie on either side of the limit.
    const Row rows[] = {{"19 bytes", 19, false}, {"20 bytes", 20, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDesktop::Options options;
        options.before_start = [&row](const std::filesystem::path& home) {
            Credentials store(home / ".credentials.json");
            // The store takes both tokens, so the length is judged only when the session is
            // restored. A failed ASSERT here leaves just this lambda, and the test would go on to
            // build the desktop.
            ASSERT_TRUE(store.set_login(KavraLogin{std::string(row.token_bytes, 't'), Json(nullptr)}));
        };
        FakeDesktop desktop(options);
        EXPECT_EQ(desktop.app().state<site::Session>().token().has_value(), row.signed_in);
    }
}

TEST(SetupHookTest, SetsAsideAnInvalidAutomationsFileSilently)
{
    FakeDesktop::Options options;
    // "{}" is valid JSON but not the array of tasks that the file holds, so the file can be read
    // and is still rejected.
    options.before_start = [](const std::filesystem::path& home) { write_file(home / "automations.json", "{}"); };
    std::int64_t before = unix_now();
    testing::internal::CaptureStderr();
    FakeDesktop desktop(options);
    std::string errors = testing::internal::GetCapturedStderr();
    std::int64_t after = unix_now();

    EXPECT_EQ(errors.find("автоматизации"), std::string::npos) << errors;
    bool found = false;
    // The suffix is the second in which the file was moved, which the test can only bracket. If
    // `before` is 100 and `after` is 101, both corrupt-100 and corrupt-101 are tried, so a tick
    // during startup does no harm.
    for (std::int64_t secs = before; secs <= after; ++secs)
        found = found || std::filesystem::exists(desktop.home() / ("automations.json.corrupt-" + std::to_string(secs)));
    EXPECT_TRUE(found);
    // With the bad file moved aside, the automations start afresh and can be used.
    EXPECT_FALSE(automations_blocked(desktop.app()));
}

TEST(SetupHookTest, ReportsAnUnreadableAutomationsFileAndLeavesIt)
{
    FakeDesktop::Options options;
    options.before_start = [](const std::filesystem::path& home) {
        // A directory under the file's name makes reading fail, which is not the same as bad
        // content: the program cannot know what is in there, so it leaves it in place.
        std::filesystem::create_directories(home / "automations.json");
    };
    testing::internal::CaptureStderr();
    FakeDesktop desktop(options);
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_NE(errors.find("автоматизации: не удалось прочитать automations.json: "), std::string::npos) << errors;
    EXPECT_TRUE(std::filesystem::is_directory(desktop.home() / "automations.json"));
    // Being blocked is what sets this case apart from the invalid file above, after which the
    // state stays usable.
    EXPECT_TRUE(automations_blocked(desktop.app()));
}

TEST(SetupHookTest, FailsRunsLeftRunning)
{
    // Taken before the desktop starts, so the repair sees this moment or a later one.
    std::int64_t now = unix_now();
    FakeDesktop::Options options;
    options.before_start = [now](const std::filesystem::path& home) {
        // The three runs are one started 90 seconds ago, one dated an hour ahead as after a clock
        // change, and one already done.
        Json tasks = Json::array({Json{{"id", "a"},
                                       {"title", "Отчёт"},
                                       {"prompt", "Собери отчёт"},
                                       {"providerId", "p"},
                                       {"model", "m"},
                                       {"mode", "default"},
                                       {"schedule", Json{{"kind", "daily"}, {"time", "09:00"}}},
                                       {"enabled", true},
                                       {"runs", Json::array({Json{{"status", "running"}, {"at", now - 90}},
                                                             Json{{"status", "running"}, {"at", now + 3600}},
                                                             Json{{"status", "done"}, {"at", now - 10}, {"durationMs", 5}}})}}});
        write_file(home / "automations.json", dump_compact(tasks));
    };
    FakeDesktop desktop(options);
    auto stored = parse_json(*read_text_file(desktop.home() / "automations.json"));
    ASSERT_TRUE(stored);
    const Json& runs = (*stored)[0]["runs"];
    EXPECT_EQ(runs[0]["status"], "error");
    // The text is compared whole, as it is stored in the run for the user to read.
    EXPECT_EQ(runs[0]["error"], "приложение закрылось до завершения запуска");
    // The clock may tick between writing the file and the repair.
    EXPECT_GE(runs[0]["durationMs"].get<std::int64_t>(), 90000);
    // 90 seconds are 90000 ms, and the upper bound leaves five seconds for a slow start.
    EXPECT_LE(runs[0]["durationMs"].get<std::int64_t>(), 95000);
    // The start lies 3600 seconds ahead, so the plain difference would be negative; it is held at
    // zero.
    EXPECT_EQ(runs[1]["durationMs"], 0);
    EXPECT_EQ(runs[1]["status"], "error");
    // A finished run keeps its status and its own duration, so the repair touches only those
    // marked running.
    EXPECT_EQ(runs[2]["status"], "done");
    EXPECT_EQ(runs[2]["durationMs"], 5);
}

TEST(SetupHookTest, GoesOnWhenTheAttachmentsFolderIsAFile)
{
    FakeDesktop::Options options;
    // A plain file where the folder belongs means the folder cannot be made. That costs the window
    // its attachments but must not stop the setup, so the main window is still expected.
    options.before_start = [](const std::filesystem::path& home) { write_file(home / "attachments", "x"); };
    testing::internal::CaptureStderr();
    FakeDesktop desktop(options);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("папка вложений недоступна окну: "), std::string::npos) << errors;
    EXPECT_TRUE(desktop.setup_result);
    EXPECT_TRUE(desktop.windows->fake("main"));
}

TEST(SetupHookTest, RefusedShortcutIsReportedAndUnchecked)
{
    FakeDesktop::Options options;
    // The fake has to exist before it can be told to refuse, and must be told before the setup
    // tries the shortcut; before_setup runs between the two.
    options.before_setup = [](FakeDesktop& desktop) { desktop.shortcuts->refuse = "клавиши заняты"; };
    testing::internal::CaptureStderr();
    FakeDesktop desktop(options);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("горячая клавиша Alt+Space: клавиши заняты\n"), std::string::npos) << errors;
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
    // The switch goes off, so the settings show it off with the reason.
    EXPECT_FALSE(desktop.app().state<Settings>().get().shortcut);
    // The shell keeps prefs of its own, so both copies must show the shortcut off.
    EXPECT_FALSE(desktop.app().state<host::Shell>().prefs().shortcut);
}

TEST(SetupHookTest, ShortcutOffMeansNoAttempt)
{
    FakeDesktop::Options options;
    options.before_start = [](const std::filesystem::path& home) {
        write_file(home / "settings.json", R"({"shortcut": false})");
    };
    testing::internal::CaptureStderr();
    FakeDesktop desktop(options);
    std::string errors = testing::internal::GetCapturedStderr();
    // The tray item is unchecked after a refusal as well, so only the empty list of attempts shows
    // that the shortcut was never tried.
    EXPECT_TRUE(desktop.shortcuts->attempts.empty());
    EXPECT_EQ(errors.find("горячая клавиша"), std::string::npos);
    EXPECT_EQ(desktop.tray->shortcut->checked, false);
}

TEST(SetupHookTest, NoticeAfterAnUpdateOnlyWithAVersion)
{
    struct Row {
        const char* name;
        std::optional<std::string> version;
        std::size_t toasts;
    };
    // All three rows are relaunched, so the version alone decides: an empty one counts as none,
    // which avoids a title that ends without a number.
    const Row rows[] = {{"version", "1.2.3", 1}, {"empty", "", 0}, {"none", std::nullopt, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDesktop::Options options;
        options.flags.relaunched = true;
        options.flags.version = row.version;
        FakeDesktop desktop(options);
        auto toasts = desktop.notifier->toasts();
        // ASSERT rather than EXPECT, because toasts[0] below must exist.
        ASSERT_EQ(toasts.size(), row.toasts);
        if (row.toasts) {
            EXPECT_EQ(toasts[0].title, "«Кавра» обновлено до 1.2.3");
            EXPECT_EQ(toasts[0].body, "Обновление поставилось само, пока приложение ничего не делало.");
        }
    }
}

TEST(SetupHookTest, AppliesAStoredZoomOtherThanOne)
{
    struct Row {
        const char* name;
        const char* settings;
        std::optional<double> zoom;
    };
    // An empty optional means that the window was never given a zoom, which is not the same as
    // being given 1.0.
    const Row rows[] = {{"1.0", R"({"zoom": 1.0})", std::nullopt}, {"1.1", R"({"zoom": 1.1})", 1.1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDesktop::Options options;
        options.before_start = [&row](const std::filesystem::path& home) { write_file(home / "settings.json", row.settings); };
        FakeDesktop desktop(options);
        auto main = desktop.windows->fake("main");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->zoom, row.zoom);
    }
}

TEST(SetupHookTest, BuildsTheHiddenMainWindowAndTheTray)
{
    FakeDesktop desktop;
    auto main = desktop.windows->fake("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->spec.title, "Кавра");
    EXPECT_EQ(main->spec.page, "index.html");
    EXPECT_EQ(main->spec.width, 1280);
    EXPECT_EQ(main->spec.height, 840);
    EXPECT_EQ(main->spec.min_width, 760);
    EXPECT_EQ(main->spec.min_height, 520);
    // The setup builds the window but does not show it.
    EXPECT_FALSE(main->shown);
    auto& shell = desktop.app().state<host::Shell>();
    EXPECT_EQ(shell.shortcut_items().size(), 1u);
    EXPECT_EQ(shell.autostart_items().size(), 1u);
    EXPECT_EQ(shell.update_items().size(), 1u);
    // There is no settings file here, so the check mark comes from the default, which is on.
    EXPECT_EQ(desktop.tray->shortcut->checked, true);
}

TEST(SetupHookTest, FailsWhenTheTrayOrTheMainWindowCannotBeBuilt)
{
    struct Row {
        const char* name;
        std::function<void(FakeDesktop&)> spoil;
    };
    // Each row breaks one part only, so each is shown to be enough to fail the setup by itself.
    const Row rows[] = {
        {"tray", [](FakeDesktop& d) { d.tray->refuse = "нет области уведомлений"; }},
        {"main window", [](FakeDesktop& d) { d.windows->refuse = "нет дисплея"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeDesktop::Options options;
        options.before_setup = row.spoil;
        FakeDesktop desktop(options);
        // The failure comes back as a result, so the desktop is still constructed and can be
        // asked.
        EXPECT_FALSE(desktop.setup_result);
    }
}

}  // namespace
}  // namespace kavra::test

namespace kavra::test {
namespace {

TEST(SetupHookTest, StartsTheAutoArchive)
{
    FakeDesktop::Options options = FakeDesktop::without_reveal();
    // No wait before the first pass, and an hour before the next, so the test sees the work of a
    // single pass.
    options.timing.auto_archive_first_pass = std::chrono::seconds(0);
    options.timing.auto_archive_pause = std::chrono::seconds(3600);
    options.before_start = [](const std::filesystem::path& home) {
        write_file(home / "settings.json", R"({"autoArchiveDays": 7})");
        chats::LocalChat chat;
        chat.meta.id = "old";
        // A time of 1 lies just after the epoch, far beyond the seven days set above.
        chat.meta.updated_at = 1;
        write_file(home / "chats" / "old.jsonl", chats::chat_file_bytes(chat));
    };
    FakeDesktop desktop(options);
    ASSERT_TRUE(desktop.setup_result);
    // The pass runs after the setup has returned, so the event has to be pumped for.
    ASSERT_TRUE(desktop.pump_until([&] { return !desktop.payloads("chats:changed").empty(); }));
    // One old chat gives exactly one event, with the payload 1.
    EXPECT_EQ(desktop.payloads("chats:changed"), std::vector<Json>{Json(1)});
}

}  // namespace
}  // namespace kavra::test
