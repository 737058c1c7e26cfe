// The Telegram bridge's settings and linking, driven through the real dispatcher against a fake
// Bot API on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/app.hpp"
#include "background/telegram_bot_api.hpp"
#include "background/telegram_events.hpp"
#include "background/telegram_state.hpp"
#include "core/atomic_file.hpp"
#include "core/credentials.hpp"
#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "support/app_harness.hpp"
#include "support/oversize_reply.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "held_lock.hpp"
#include "telegram_fake_bot_api.hpp"

namespace kavra::test {
namespace {

using background::LinkAttempt;
using background::Telegram;
using std::chrono::seconds;

// Drives the bridge's status, token, update, link and unlink commands through the app's dispatcher
// and compares three views of the outcome: the command's answer, telegram.json in the app's home,
// and the requests a fake Bot API received. Tests on the fixture call start() before they use a
// command or the bridge's state, and the fixture replaces the clock and the random source, so link
// codes and their expiry can be worked out by hand. Other tests cover the signal that wakes the
// poller, the lock around the settings, and one command passed through the separate invoke
// program.
constexpr const char* fresh_status =
    R"({"hasToken":false,"enabled":false,"ownerId":null,"ownerChat":null,"ownerName":null,"bot":null,)"
    R"("chat":null,"model":"","cwd":null,"mode":"","detail":"","linked":false,"error":null,"code":null,"link":null})";
// Only the text of the built link is compared; the tests do not open it.
constexpr const char* link_address = "https://t.example";
// The error for a token refused by its form alone, before the Bot API is asked.
constexpr const char* token_form_text = "это не похоже на токен бота: он выглядит как 123456789:AA…";

// What one start of the app can vary. An empty api_base means the fixture's own fake server, and
// before_start receives the home directory, so a test can put a telegram.json there for the app to
// read.
struct StartOptions {
    std::string api_base;
    std::chrono::milliseconds request_limit{65000};
    std::function<void(const std::filesystem::path&)> before_start;
};

// Owns one app at a time, with its fake server, clock and random source. Tests call start()
// themselves, because some need a prepared home, another address or a short request limit first.
// The app is declared last and so destroyed first, before the environment overrides and the server
// it uses.
class TelegramCommandsTest : public ::testing::Test {
protected:
    void start() { start(StartOptions{}); }

    // Sets the environment first, then builds the app, then replaces its clock and random source.
    // To start a second time in one test, reset harness_ beforehand: the assignment below builds
    // the new app before it destroys the old one, so two would otherwise run side by side.
    void start(StartOptions options)
    {
        api_env_.emplace("KAVRA_TELEGRAM_API", options.api_base.empty() ? bot_.base() : options.api_base);
        link_env_.emplace("KAVRA_TELEGRAM_LINK", link_address);
        AppHarness::Options harness_options;
        harness_options.timing.telegram_request_limit = options.request_limit;
        harness_options.before_start = options.before_start;
        harness_ = std::make_unique<AppHarness>(std::move(harness_options));
        // The lambda holds its own shared pointer, so the clock stays valid for as long as the app
        // keeps it, and a test moves time by storing seconds into now_.
        auto now = now_;
        telegram().set_clock([now] { return std::chrono::steady_clock::time_point(seconds(now->load())); });
        auto random = random_;
        telegram().set_random_source([random](unsigned char* buffer, std::size_t size) {
            std::uint32_t value = random->load();
            // The source supplies exactly one 32-bit number and reports failure for a request of
            // another size, so code that asked for more or fewer bytes would not get a predictable
            // value unnoticed.
            if (size != sizeof value)
                return false;
            std::memcpy(buffer, &value, sizeof value);
            return true;
        });
    }

    // The poller is stopped while the runtime still runs, so its dropped long poll is taken out
    // of the HTTP client before the harness stops the runtime.
    void TearDown() override
    {
        // There is nothing to stop when a test ended before it had an app.
        if (!harness_)
            return;
        background::stop_telegram(harness_->app());
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        // The condition looks only at the real clock, so this keeps the main loop turning for
        // about 30 ms and gives the cancelled poll time to finish.
        harness_->pump_until([until] { return std::chrono::steady_clock::now() >= until; });
    }

    // The reference points into the running app: call it after start(), and do not keep it across
    // harness_.reset().
    Telegram& telegram() { return harness_->app().state<Telegram>(); }
    std::filesystem::path config_path() { return harness_->home() / "telegram.json"; }

    Outcome status() { return harness_->invoke("telegram_status"); }
    // Takes Json rather than a string, so that a test can pass null, which removes the token.
    Outcome set_token(Json token) { return harness_->invoke("telegram_set_token", {{"token", token}}); }
    Outcome update(Json patch) { return harness_->invoke("telegram_update", {{"patch", patch}}); }

    // Reads the app's credentials, where the token is kept. It is not among the ten keys of
    // telegram.json, so checking that file alone would miss a token stored by mistake.
    std::optional<std::string> stored_token()
    {
        return background::bot_token(harness_->app().state<Credentials>());
    }

    // Links an owner as the poller does when the right code arrives.
    void link_owner()
    {
        ASSERT_TRUE(telegram().bind_owner(7001, 7002, std::string("owner")));
    }

    FakeBotApi bot_;
    // Seconds on the replaced steady clock, starting at 1,000. Atomic because the app's threads
    // may read it while the test moves it.
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(1000);
    // The number the replaced random source returns; 7 gives the link code 000007.
    std::shared_ptr<std::atomic<std::uint32_t>> random_ = std::make_shared<std::atomic<std::uint32_t>>(7);
    std::optional<ScopedEnv> api_env_;
    std::optional<ScopedEnv> link_env_;
    std::unique_ptr<AppHarness> harness_;
};

TEST_F(TelegramCommandsTest, FreshHomeHasDefaultStatus)
{
    start();
    auto answer = status();
    ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
    ASSERT_TRUE(answer.text);
    // Compares the raw text, so the order of the keys and the explicit nulls count as well as the
    // values.
    EXPECT_EQ(*answer.text, fresh_status);
    // Asking for the status only reads: the file first appears with a change.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(TelegramCommandsTest, TokenAndEnabledWriteTheWholeFileInOrder)
{
    start();
    bot_.change([](auto& b) { b.usernames["123:ABC"] = "kavra_bot"; });
    ASSERT_TRUE(set_token("123:ABC").ok());
    auto enabled = update(Json{{"enabled", true}});
    ASSERT_TRUE(enabled.ok()) << enabled.error.value_or("");
    // The exact bytes matter here: key order, two-space indent and the final newline. The bot name
    // comes from the token command and the enabled flag from the update, so each save writes the
    // whole configuration, not just its own change.
    EXPECT_EQ(read_file(config_path()), "{\n"
                                        "  \"enabled\": true,\n"
                                        "  \"ownerId\": null,\n"
                                        "  \"ownerChat\": null,\n"
                                        "  \"ownerName\": null,\n"
                                        "  \"bot\": \"kavra_bot\",\n"
                                        "  \"chat\": null,\n"
                                        "  \"model\": \"\",\n"
                                        "  \"cwd\": null,\n"
                                        "  \"mode\": \"\",\n"
                                        "  \"detail\": \"\"\n"
                                        "}\n");
    // This key is worked out for the answer and is not in the file above.
    EXPECT_EQ((*enabled.result)["hasToken"], true);
}

TEST_F(TelegramCommandsTest, ReadsTheFileLenientlyAndDefaultsOnABadOne)
{
    struct Row {
        const char* name;
        const char* file;
        bool enabled;
    };
    // Unknown keys are ignored, but one value of the wrong kind discards the whole file: in the
    // third row the bot name is well formed and still comes back as null.
    const Row rows[] = {
        {"only enabled", R"({"enabled":true,"unknown":[1,2]})", true},
        {"syntax error", R"({"enabled":true,)", false},
        {"wrong kind", R"({"enabled":"yes","bot":"kavra_bot"})", false},
        {"not an object", R"([true])", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Ends the previous row's app before the next one is built, so the two never overlap.
        harness_.reset();
        std::string file = row.file;
        start({.before_start = [file](const std::filesystem::path& home) { write_file(home / "telegram.json", file); }});
        auto answer = status();
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ((*answer.result)["enabled"], row.enabled);
        EXPECT_TRUE((*answer.result)["bot"].is_null());
        EXPECT_EQ((*answer.result)["model"], "");
        // Left in place until the next change replaces it.
        EXPECT_EQ(read_file(config_path()), row.file);
        ASSERT_TRUE(update(Json{{"model", "p:m"}}).ok());
        auto rewritten = Json::parse(read_file(config_path()));
        EXPECT_EQ(rewritten["model"], "p:m");
        EXPECT_EQ(rewritten["enabled"], row.enabled);
        // Ten known keys: the rewrite drops the unknown one and adds those the file lacked.
        EXPECT_EQ(rewritten.size(), 10u);
    }
}

TEST_F(TelegramCommandsTest, ChecksTheTokenAndVerifiesItWithGetMe)
{
    start();
    bot_.change([](auto& b) {
        b.usernames["123:ABC"] = "kavra_bot";
        b.refused["9:REVOKED"] = "Unauthorized";
    });

    auto trimmed = set_token(" 123:ABC ");
    ASSERT_TRUE(trimmed.ok()) << trimmed.error.value_or("");
    auto requests = bot_.requests();
    // One token command makes a single request, getMe, sent with the token already trimmed.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/bot123:ABC/getMe");
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(stored_token(), "123:ABC");
    EXPECT_EQ((*trimmed.result)["bot"], "kavra_bot");
    EXPECT_EQ((*trimmed.result)["hasToken"], true);

    struct Row {
        const char* name;
        std::string token;
    };
    // The length limit is 100 bytes: 4 + 97 = 101 is refused here, while 4 + 96 = 100 passes
    // further down. Spaces are trimmed only at the ends, so one inside the token breaks its form,
    // and so does a no-break space.
    const Row malformed[] = {
        {"no colon", "123ABC"},
        {"101 bytes", "123:" + std::string(97, 'A')},
        {"space inside", "12 3:AB"},
        {"no-break space inside", "12\u00a03:AB"},
    };
    for (const auto& row : malformed) {
        SCOPED_TRACE(row.name);
        auto refused = set_token(row.token);
        EXPECT_EQ(refused.error, token_form_text);
    }
    // Still the one request from before: malformed tokens are turned away without asking the Bot
    // API.
    EXPECT_EQ(bot_.requests().size(), 1u);
    // 100 bytes is still the form of a token: it goes to getMe.
    EXPECT_EQ(set_token("123:" + std::string(96, 'A')).error, "Telegram: Unauthorized");

    auto revoked = set_token("9:REVOKED");
    EXPECT_EQ(revoked.error, "Telegram: Unauthorized");
    // A token is replaced only after getMe accepts it, so a failed attempt leaves the earlier
    // token and bot name in use.
    EXPECT_EQ(stored_token(), "123:ABC");
    EXPECT_EQ((*status().result)["bot"], "kavra_bot");
}

TEST_F(TelegramCommandsTest, UnreachableOrGarbledBotApiStoresNothingAndHidesTheToken)
{
    start();
    const std::string token = "555:SECRETSECRET";

    bot_.change([](auto& b) { b.html_page = true; });
    auto html = set_token(token);
    ASSERT_TRUE(html.error);
    EXPECT_TRUE(html.error->starts_with("Telegram: ")) << *html.error;
    // A body that is not JSON must keep the parser's message and not fall back to the general text
    // used for a refusal without a description.
    EXPECT_NE(*html.error, "Telegram: ошибка");
    EXPECT_NE(html.error->find("parse error"), std::string::npos) << *html.error;

    // A refusal that quotes the token back.
    bot_.change([&](auto& b) {
        b.html_page = false;
        b.refused[token] = "token " + token + " is not valid";
    });
    auto quoted = set_token(token);
    // The token is masked inside the server's own description, while the rest of the message is
    // kept.
    EXPECT_EQ(quoted.error, "Telegram: token *** is not valid");
    EXPECT_FALSE(stored_token());

    harness_.reset();
    // Declared in the test's scope so that the port goes on refusing connections while the app
    // started below uses it.
    RefusingPort refusing;
    start({.api_base = FakeBotApi::closed_base(refusing)});
    auto closed = set_token(token);
    ASSERT_TRUE(closed.error);
    EXPECT_TRUE(closed.error->starts_with("Telegram недоступен: ")) << *closed.error;
    // The token is part of the request path, so a transport error could quote it. Searching for a
    // fragment also catches a token that is only partly shown.
    EXPECT_EQ(closed.error->find("SECRET"), std::string::npos) << *closed.error;
    EXPECT_FALSE(stored_token());

    harness_.reset();
    bot_.change([](auto& b) { b.silent = true; });
    // The server takes the request and never answers, so only the limit ends the wait; 300 ms
    // replaces the default 65 seconds.
    start({.request_limit = std::chrono::milliseconds(300)});
    auto silent = set_token(token);
    ASSERT_TRUE(silent.error);
    EXPECT_TRUE(silent.error->starts_with("Telegram недоступен: ")) << *silent.error;
    EXPECT_EQ(silent.error->find("SECRET"), std::string::npos);
    EXPECT_FALSE(stored_token());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(TelegramCommandsTest, AnAnswerPastTheCapStoresNothing)
{
    start();
    TempDir dir;
    // A getMe answer that would verify the token, one byte past the cap.
    bot_.change([&](auto& b) {
        b.reply = padded_json_reply(dir / "me.json", R"("ok":true,"result":{"id":42,"is_bot":true,"username":"big_bot"})",
                                    background::bot_api_answer_cap_bytes + 1);
    });
    auto big = set_token("555:SECRETSECRET");
    EXPECT_EQ(big.error, "Telegram: ответ больше 16 МБ");
    EXPECT_FALSE(stored_token());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    // The oversized answer held a valid name, so null here shows that it was refused as a whole
    // and no part of it was used.
    EXPECT_EQ((*status().result)["bot"], nullptr);
}

TEST_F(TelegramCommandsTest, AnotherBotForgetsTheOwnerAndTheSameBotKeepsIt)
{
    start();
    bot_.change([](auto& b) {
        b.usernames["1:SAME"] = "kavra_bot";
        b.usernames["2:SAME"] = "kavra_bot";
        b.usernames["3:OTHER"] = "other_bot";
    });
    ASSERT_TRUE(set_token("1:SAME").ok());
    ASSERT_TRUE(update(Json{{"enabled", true}, {"model", "p:m"}}).ok());
    ASSERT_TRUE(telegram().change_config([](background::BotConfig& c) { c.chat = "chat-1"; }));
    link_owner();

    // The two tokens differ even in the number before the colon, yet the owner stays: what decides
    // is the bot name that getMe returns, not the token.
    auto same = set_token("2:SAME");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ((*same.result)["ownerId"], 7001);
    EXPECT_EQ((*same.result)["linked"], true);

    // A new name clears the three owner fields, since that person linked a different bot. The
    // chat, the model and the enabled flag stay.
    auto other = set_token("3:OTHER");
    ASSERT_TRUE(other.ok());
    const Json& result = *other.result;
    EXPECT_TRUE(result["ownerId"].is_null());
    EXPECT_TRUE(result["ownerChat"].is_null());
    EXPECT_TRUE(result["ownerName"].is_null());
    EXPECT_EQ(result["linked"], false);
    EXPECT_EQ(result["enabled"], true);
    EXPECT_EQ(result["chat"], "chat-1");
    EXPECT_EQ(result["model"], "p:m");
    EXPECT_EQ(result["bot"], "other_bot");
    EXPECT_EQ(stored_token(), "3:OTHER");
}

TEST_F(TelegramCommandsTest, NullTokenRemovesTheBotButKeepsTheRunSettings)
{
    start();
    bot_.change([](auto& b) { b.usernames["1:A"] = "kavra_bot"; });
    ASSERT_TRUE(set_token("1:A").ok());
    ASSERT_TRUE(update(Json{{"enabled", true}, {"model", "p:m"}, {"cwd", "/p"}, {"mode", "bypass"},
                            {"detail", "steps"}})
                    .ok());
    ASSERT_TRUE(telegram().change_config([](background::BotConfig& c) { c.chat = "chat-1"; }));
    link_owner();
    telegram().set_last_error("сбой опроса");

    // Null and a blank string both mean removal. The second pass runs when there is no token left,
    // so removing twice must also succeed and give the same state.
    for (Json removal : {Json(nullptr), Json("  ")}) {
        auto removed = set_token(removal);
        ASSERT_TRUE(removed.ok()) << removed.error.value_or("");
        const Json& result = *removed.result;
        for (const char* key : {"ownerId", "ownerChat", "ownerName", "bot", "chat", "error"})
            EXPECT_TRUE(result[key].is_null()) << key;
        // Removal switches the bridge off as well, although the update above had enabled it.
        EXPECT_EQ(result["enabled"], false);
        EXPECT_EQ(result["hasToken"], false);
        EXPECT_EQ(result["model"], "p:m");
        EXPECT_EQ(result["cwd"], "/p");
        EXPECT_EQ(result["mode"], "bypass");
        EXPECT_EQ(result["detail"], "steps");
        EXPECT_FALSE(stored_token());
    }
    // Only getMe: the removal asks nothing (the poller's own polls aside).
    std::size_t calls = 0;
    // With a token and the bridge enabled, the poller sends getUpdates at times the test does not
    // control, so those requests are left out of the count.
    for (const auto& request : bot_.requests())
        calls += request.target.ends_with("/getUpdates") ? 0 : 1;
    EXPECT_EQ(calls, 1u);
}

TEST_F(TelegramCommandsTest, PatchAppliesEachQualifyingKey)
{
    start();
    struct Row {
        const char* name;
        Json patch;
        const char* key;
        Json expected;
    };
    // Gives every checked setting a value other than its default, so a row that should keep the
    // old value can be told from one that resets it.
    ASSERT_TRUE(update(Json{{"cwd", "/start"}, {"mode", "guarded"}, {"detail", "summary"}, {"model", "a:b"}}).ok());
    // The rows run in order on one app, and each starts from what the rows before it left: the
    // third sends an empty patch only to see the model cleared by the second. A cwd that is empty,
    // null or not a string becomes null, while a bad mode, detail or enabled value leaves the old
    // one standing.
    const Row rows[] = {
        {"empty cwd", Json{{"cwd", ""}}, "cwd", nullptr},
        {"cwd set again", Json{{"cwd", "/p"}, {"model", ""}}, "cwd", "/p"},
        {"model emptied with it", Json::object(), "model", ""},
        {"null cwd", Json{{"cwd", nullptr}}, "cwd", nullptr},
        {"cwd back", Json{{"cwd", "/q"}}, "cwd", "/q"},
        {"number cwd", Json{{"cwd", 5}}, "cwd", nullptr},
        {"plan is not a bot mode", Json{{"mode", "plan"}}, "mode", "guarded"},
        {"unknown mode", Json{{"mode", "Bypass"}}, "mode", "guarded"},
        {"bypass", Json{{"mode", "bypass"}}, "mode", "bypass"},
        {"other detail", Json{{"detail", "all"}}, "detail", "summary"},
        {"steps", Json{{"detail", "steps"}}, "detail", "steps"},
        {"enabled not boolean", Json{{"enabled", "yes"}}, "enabled", false},
        {"enabled", Json{{"enabled", true}}, "enabled", true},
        {"not an object", Json::array(), "enabled", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With the file gone, finding it again after the update proves that this very row saved
        // it.
        std::filesystem::remove(config_path());
        auto answer = update(row.patch);
        ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
        EXPECT_EQ((*answer.result)[row.key], row.expected);
        // Saved in every case, even when nothing changed.
        ASSERT_TRUE(std::filesystem::exists(config_path()));
        EXPECT_EQ(Json::parse(read_file(config_path()))[row.key], row.expected);
    }
    // A call without a patch is accepted, like a patch that is not an object.
    auto missing = harness_->invoke("telegram_update", Json::object());
    EXPECT_TRUE(missing.ok());
}

TEST_F(TelegramCommandsTest, AFailedSaveKeepsTheChangeForTheNextSave)
{
    start();
    {
        // Fails the save at the rename step and only for this file. The fault is removed at the
        // end of the block, so the update after it can save normally.
        AtomicWriteFault fault;
        fault.fail_at = AtomicWriteStep::rename;
        fault.only_for = config_path();
        ScopedAtomicWriteFault installed(fault);
        auto failed = update(Json{{"model", "p:m"}});
        ASSERT_TRUE(failed.error);
        EXPECT_TRUE(failed.error->starts_with("не удалось сохранить telegram.json: ")) << *failed.error;
        EXPECT_FALSE(std::filesystem::exists(config_path()));
    }
    // The change is applied in memory before the save and is not rolled back when the save fails.
    EXPECT_EQ((*status().result)["model"], "p:m");
    ASSERT_TRUE(update(Json{{"detail", "steps"}}).ok());
    auto saved = Json::parse(read_file(config_path()));
    // The later update names only the detail, but a save writes the whole configuration, so the
    // model from the failed save reaches the file too.
    EXPECT_EQ(saved["model"], "p:m");
    EXPECT_EQ(saved["detail"], "steps");
}

TEST_F(TelegramCommandsTest, LinkCodeIsSixDigitsAndLivesSixHundredSeconds)
{
    start();
    auto no_token = harness_->invoke("telegram_link");
    // A link code is of use only with a bot that can receive it, so the command needs a stored
    // token first.
    EXPECT_EQ(no_token.error, "сначала вставьте токен бота");

    // A token stored without a bot name (getMe answered without one).
    ASSERT_TRUE(harness_->app().state<Credentials>().set_telegram_token("1:A"));
    auto linked = harness_->invoke("telegram_link");
    ASSERT_TRUE(linked.ok()) << linked.error.value_or("");
    // The random number 7 is padded with zeros to six digits.
    EXPECT_EQ((*linked.result)["code"], "000007");
    // The link contains the bot's name, so without a name there is a code but no link.
    EXPECT_TRUE((*linked.result)["link"].is_null());

    ASSERT_TRUE(telegram().change_config([](background::BotConfig& c) { c.bot = "kavra_bot"; }));
    // The code was issued at 1,000, so 1,599 is the last whole second in which it is valid.
    now_->store(1000 + 599);
    auto late = status();
    EXPECT_EQ((*late.result)["code"], "000007");
    // Naming the bot after the code was issued is enough: the link is put together when the status
    // is asked for.
    EXPECT_EQ((*late.result)["link"], std::string(link_address) + "/kavra_bot?start=000007");
    EXPECT_EQ(telegram().try_link_code("000007"), LinkAttempt::matched);

    // The match above used up the old code, so a new one is issued, now at 1,599.
    ASSERT_TRUE(harness_->invoke("telegram_link").ok());
    // Exactly 600 seconds after issue the code no longer counts, so the lifetime excludes its end.
    now_->store(1599 + 600);
    auto expired = status();
    EXPECT_TRUE((*expired.result)["code"].is_null());
    EXPECT_TRUE((*expired.result)["link"].is_null());
    // Kept until replaced, so the poller still polls.
    EXPECT_TRUE(telegram().has_link_code());
    EXPECT_EQ(telegram().try_link_code("000007"), LinkAttempt::no_code);

    // The largest 32-bit value shows how the code is derived: 4294967295 modulo 1,000,000 is
    // 967295.
    random_->store(4294967295u);
    auto largest = harness_->invoke("telegram_link");
    EXPECT_EQ((*largest.result)["code"], "967295");
}

TEST_F(TelegramCommandsTest, WrongGuessesRemoveTheCodeOnTheFifth)
{
    start();
    ASSERT_TRUE(harness_->app().state<Credentials>().set_telegram_token("1:A"));
    ASSERT_TRUE(harness_->invoke("telegram_link").ok());
    // Four wrong guesses leave the code usable, so the right one still matches on the fifth try.
    // That match then removes the code, so it works once.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(telegram().try_link_code("123456"), LinkAttempt::wrong);
    EXPECT_EQ(telegram().try_link_code("000007"), LinkAttempt::matched);
    EXPECT_FALSE(telegram().has_link_code());

    // A new code starts with a fresh count; the four wrong guesses made against the previous one
    // do not carry over.
    ASSERT_TRUE(harness_->invoke("telegram_link").ok());
    // The fifth wrong guess is still reported as wrong, though it removes the code. Only the next
    // attempt, even with the right digits, learns that there is none.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(telegram().try_link_code("123456"), LinkAttempt::wrong);
    EXPECT_EQ(telegram().try_link_code("000007"), LinkAttempt::no_code);
    EXPECT_TRUE((*status().result)["code"].is_null());
    EXPECT_FALSE(telegram().has_link_code());
}

TEST_F(TelegramCommandsTest, UnlinkKeepsBotAndChatAndDoesNotWakeThePoller)
{
    start();
    bot_.change([](auto& b) { b.usernames["1:A"] = "kavra_bot"; });
    ASSERT_TRUE(set_token("1:A").ok());
    ASSERT_TRUE(telegram().change_config([](background::BotConfig& c) { c.chat = "chat-1"; }));
    link_owner();
    // Setting the token and linking may have left a permit. It is taken first, so that a permit
    // found after the unlink could come only from the unlink.
    while (telegram().wake_signal().try_take()) {
    }

    auto unlinked = harness_->invoke("telegram_unlink");
    ASSERT_TRUE(unlinked.ok());
    const Json& result = *unlinked.result;
    EXPECT_TRUE(result["ownerId"].is_null());
    EXPECT_TRUE(result["ownerChat"].is_null());
    EXPECT_TRUE(result["ownerName"].is_null());
    EXPECT_EQ(result["linked"], false);
    EXPECT_EQ(result["enabled"], false);
    EXPECT_EQ(result["bot"], "kavra_bot");
    EXPECT_EQ(result["chat"], "chat-1");
    EXPECT_FALSE(telegram().wake_signal().try_take());
}

// The poller's wake-up signal holds a single permit. Checked on a signal of the test's own: the
// running poller waits on the bridge's signal and takes its permits, so a test waiting on that one
// would race it (and hang when the poller wins).
TEST_F(TelegramCommandsTest, TwoWakeUpsBeforeAWaitEndExactlyOneWait)
{
    start();
    auto executor = harness_->app().runtime().executor();
    background::WakeSignal signal(executor);
    signal.notify();
    signal.notify();
    // Consumes the one permit that the two notifications left. Without a permit this get() would
    // block for good.
    boost::asio::co_spawn(executor, signal.wait(), boost::asio::use_future).get();
    EXPECT_FALSE(signal.try_take());

    // A signal while nobody waits ends the next wait at once.
    signal.notify();
    boost::asio::co_spawn(executor, signal.wait(), boost::asio::use_future).get();
    EXPECT_FALSE(signal.try_take());
}

// The poller waits for a wake-up or its timer, whichever comes first; after the timer won, the
// next wake-up must still be there for the next wait.
TEST_F(TelegramCommandsTest, AWakeUpAfterATimedOutWaitIsKept)
{
    start();
    auto executor = harness_->app().runtime().executor();
    background::WakeSignal signal(executor);
    // Waits for the signal or for 20 ms, whichever ends first; the operator cancels the loser. The
    // exception is swallowed because a cancelled or failed wait is an expected end here.
    auto timed_wait = [&signal]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        try {
            co_await (signal.wait() || timer.async_wait(boost::asio::use_awaitable));
        } catch (const boost::system::system_error&) {
        }
    };
    // Several rounds, so that anything a cancelled wait leaves behind would also show in a later
    // round.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        boost::asio::co_spawn(executor, timed_wait(), boost::asio::use_future).get();
        // Sent only after the timed wait has ended, so an abandoned waiter that was still
        // registered would swallow the permit and try_take() would find none.
        signal.notify();
        EXPECT_TRUE(signal.try_take());
    }
}

TEST(TelegramInvokeTest, SetsTheTokenThroughKavraInvoke)
{
    FakeBotApi bot;
    bot.change([](auto& b) { b.usernames["123:ABC"] = "kavra_bot"; });
    TempDir home;
    TempDir dir;
    // The program reads one JSON object per line; the id comes back in its answer.
    write_file(dir / "in.jsonl", R"({"id":1,"cmd":"telegram_set_token","args":{"token":"123:ABC"}})"
                                 "\n");
    // The variables stand before the program's name, so the shell sets them for that process alone
    // and the test's own environment is untouched. The quotes keep paths with spaces whole.
    std::string command = "KAVRA_HOME='" + home.path().string() + "' KAVRA_TELEGRAM_API='" + bot.base()
        + "' KAVRA_TELEGRAM_LINK='" + link_address + "' '" KAVRA_INVOKE_PATH "' < '" + (dir / "in.jsonl").string()
        + "' > '" + (dir / "out.jsonl").string() + "'";
    // Waits for the program to exit, so the output file is complete when it is read; a nonzero
    // exit status stops the test.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream out(read_file(dir / "out.jsonl"));
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    Json answer = Json::parse(line);
    EXPECT_EQ(answer["id"], 1);
    ASSERT_TRUE(answer.contains("result")) << line;
    EXPECT_EQ(answer["result"]["bot"], "kavra_bot") << line;
    EXPECT_EQ(answer["result"]["hasToken"], true) << line;
    EXPECT_EQ(bot.requests().at(0).target, "/bot123:ABC/getMe");
    // The file must be in the home given to the child process, which shows that the change was
    // saved and not only answered.
    EXPECT_EQ(Json::parse(read_file(home / "telegram.json"))["bot"], "kavra_bot");
}

// A settings change holds the settings' lock across its file write: a command waiting for it
// must not hold up the main thread, where other commands still answer.
TEST_F(TelegramCommandsTest, ACommandWaitingForTheSettingsLeavesTheMainThreadFree)
{
    start();
    struct Row {
        const char* command;
        Json args;
    };
    // One command that reads the settings and two that change them, so each kind is seen waiting
    // for the lock.
    const Row rows[] = {
        {"telegram_status", Json::object()},
        {"telegram_update", Json{{"patch", {{"detail", "steps"}}}}},
        {"telegram_unlink", Json::object()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        HeldLock held([this](const std::function<void()>& wait) {
            // The wait runs inside the change callback, so the settings' lock stays held until the
            // test releases it.
            ASSERT_TRUE(telegram().change_config([&](background::BotConfig&) { wait(); }));
        });
        // Starts the command without waiting for its answer, since it cannot finish while the lock
        // is held.
        auto call = harness_->start(row.command, row.args);
        // A second command must be answered while the first is still stuck. If the first blocked
        // the main thread, this call could not return.
        EXPECT_TRUE(harness_->invoke("agent_runs").ok());
        held.release();
        EXPECT_TRUE(held.released_by_test());
        // After the release the waiting command must complete normally, so the delay costs it
        // nothing but time.
        auto outcome = harness_->wait(call);
        EXPECT_TRUE(outcome.ok()) << outcome.error.value_or("");
    }
    // The update of the second row took effect after its wait, and the unlink that followed left
    // this setting alone.
    EXPECT_EQ(telegram().config().detail, "steps");
}

}  // namespace
}  // namespace kavra::test
