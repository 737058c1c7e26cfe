/*
 * Checks how a Session is restored from the login kept in .credentials.json and how signing out
 * clears it. Some tests put a Credentials store in a temporary directory and hand it to a Session;
 * others start an application through AppHarness, writing the login in before_start so that it is
 * on disk when the application builds its state. Signing out is watched from three sides: the
 * session's token, the stored login, and the events that reach a sink or the harness.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/agent_services.hpp"
#include "host/app.hpp"
#include "core/credentials.hpp"
#include "site/session.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

TEST(SessionTest, RestoresOnlyTokensOfTwentyBytesOrMore)
{
    struct Row {
        const char* name;
        std::optional<std::string> token;  // none: no login stored
        std::optional<std::string> restored;
    };
    // The limit counts bytes, not characters: ten Cyrillic letters take two bytes each in UTF-8,
    // so that token has exactly 20 and is restored, while 19 Latin letters are one short.
    const Row rows[] = {
        {"19 bytes", std::string(19, 't'), std::nullopt},
        {"20 bytes", std::string(20, 't'), std::string(20, 't')},
        {"cyrillic, 20 bytes", std::string("тттттттттт"), std::string("тттттттттт")},
        {"no login", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh directory per row, so a token stored by one row cannot be restored by the next.
        test::TempDir home;
        auto credentials = std::make_shared<Credentials>(home / ".credentials.json");
        if (row.token) {
            ASSERT_TRUE(credentials->set_login(KavraLogin{.token = *row.token, .user = nullptr}).has_value());
        }
        EXPECT_EQ(Session::restore(credentials)->token(), row.restored);
    }
}

TEST(SessionTest, UnreadableCredentialsMeanSignedOut)
{
    test::TempDir home;
    // A directory in the file's place makes the read fail even for root, whom file permissions
    // would not stop.
    std::filesystem::create_directories(home / ".credentials.json");
    auto credentials = std::make_shared<Credentials>(home / ".credentials.json");
    EXPECT_EQ(Session::restore(credentials)->token(), std::nullopt);
}

TEST(SessionTest, SetupRegistersTheRestoredSession)
{
    const std::string token = "session-token-of-enough-bytes";
    test::AppHarness harness(test::AppHarness::Options{
        .before_start =
            [&](const std::filesystem::path& home) {
                Credentials credentials(home / ".credentials.json");
                ASSERT_TRUE(credentials.set_login(KavraLogin{.token = token, .user = nullptr}).has_value());
            },
    });
    EXPECT_EQ(harness.app().state<Session>().token(), token);
}


// Keeps every application event as the windows receive it, member order included.
class EventTexts final : public host::EventSink {
public:
    // Both ways of emitting end in one text, so a row can compare name, payload and member order
    // as a single string.
    void emit(std::string_view name, const Json& payload) override { emit_text(name, dump_compact(payload)); }
    void emit_text(std::string_view name, const std::string& payload_text) override
    {
        std::lock_guard held(mutex_);
        seen_.push_back(std::string(name) + " " + payload_text);
    }
    std::vector<std::string> seen()
    {
        // The copy is made under the lock, so a caller can compare it while further events arrive.
        std::lock_guard held(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST(SessionTest, SignOutForgetsTheLoginAndTellsTheWindowsOnce)
{
    struct Row {
        const char* name;
        std::optional<KavraLogin> held;  // the session's login before signing out
        bool folder_in_place_of_store;   // the credentials store cannot be read or written
        std::vector<std::string> events;
        std::string stderr_text;
    };
    const std::string changed = R"(auth:changed {"signedIn":false,"user":null,"offline":false})";
    const Row rows[] = {
        {"signed in with a user", KavraLogin{std::string(24, 't'), Json{{"name", "Аня"}}}, false, {changed}, ""},
        {"signed in without a user", KavraLogin{std::string(24, 't'), nullptr}, false, {changed}, ""},
        {"already signed out", std::nullopt, false, {}, ""},
        {"store cannot be written", KavraLogin{std::string(24, 't'), nullptr}, true, {changed},
         "сессия: не удалось прочитать .credentials.json: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::AppHarness harness;
        auto events = std::make_shared<EventTexts>();
        harness.app().add_event_sink(events);
        test::TempDir dir;
        const auto path = dir / ".credentials.json";
        auto credentials = std::make_shared<Credentials>(path);
        if (row.folder_in_place_of_store) {
            std::filesystem::create_directories(path);
        } else if (row.held) {
            ASSERT_TRUE(credentials->set_login(row.held).has_value());
        }
        // The session takes its login from the constructor, not from the store, so a row can start
        // signed in even where nothing could be stored.
        Session session(credentials, row.held);

        testing::internal::CaptureStderr();
        session.sign_out(harness.app());
        // The second call finds no login and must stay silent: a row that held one expects a
        // single event in total.
        session.sign_out(harness.app());
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(session.token(), std::nullopt);
        EXPECT_EQ(events->seen(), row.events);
        if (row.stderr_text.empty()) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(credentials->login(), std::nullopt);
        } else {
            EXPECT_TRUE(err.starts_with(row.stderr_text)) << err;
        }
        // The 24 letters are the token held by the rows; an error text must not carry it.
        EXPECT_EQ(err.find(std::string(24, 't')), std::string::npos);
    }
}

TEST(SessionTest, AgentRunsSignOutThroughTheSession)
{
    test::AppHarness harness(test::AppHarness::Options{
        .before_start =
            [&](const std::filesystem::path& home) {
                Credentials credentials(home / ".credentials.json");
                ASSERT_TRUE(credentials.set_login(KavraLogin{.token = std::string(24, 't'), .user = nullptr}).has_value());
            },
    });
    auto services = agent::make_production_services(harness.app());
    services->session->sign_out();
    // The test does not count on sign_out having finished when it returns: it pumps the
    // application until the event arrives and reads the session and the store after that.
    auto changed = [&] {
        for (const auto& [name, payload] : harness.events()) {
            if (name == "auth:changed")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(harness.pump_until(changed));
    EXPECT_EQ(harness.app().state<Session>().token(), std::nullopt);
    EXPECT_EQ(harness.app().state<Credentials>().login(), std::nullopt);
}

}  // namespace
}  // namespace kavra::site
