#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/run_loop.hpp"
#include "host/app.hpp"
#include "background/telegram_events.hpp"
#include "background/telegram_state.hpp"
#include "chats/chat_store.hpp"
#include "core/credentials.hpp"
#include "core/json.hpp"
#include "core/timing.hpp"
#include "support/agent/fake_services.hpp"
#include "support/app_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telegram_fake_bot_api.hpp"

// The Telegram bridge as the program runs it: the set-up hook's poller, typing loop and event
// listener against the fake Bot API, real agent runs over a scripted model in the harness's
// chat store. The owner is the Telegram user 501 in the private chat 501.
namespace kavra::test {

inline constexpr std::int64_t owner_id = 501;
inline constexpr const char* bot_token_text = "123:ABC";

class TelegramBridgeTest : public ::testing::Test {
protected:
    // Quick waits; the error pause and the typing tick stay long unless a test shortens them,
    // so that what the test sees comes from a wake-up or an event, not from the clock.
    static Timing bridge_timing()
    {
        Timing timing = Timing::defaults();
        timing.telegram_idle_wait = std::chrono::milliseconds(20);
        timing.telegram_error_pause = std::chrono::milliseconds(600000);
        timing.telegram_typing_tick = std::chrono::milliseconds(600000);
        timing.model_wait = std::chrono::seconds(2);
        return timing;
    }

    void start(Timing timing = bridge_timing())
    {
        api_env_.emplace("KAVRA_TELEGRAM_API", bot_.base());
        AppHarness::Options options;
        options.timing = timing;
        harness_ = std::make_unique<AppHarness>(std::move(options));
        fakes_.providers->add_local("p");
        agent::LoopSeams seams = agent::production_loop_seams(app().timing(), &app().runtime());
        seams.mcp_wait = std::chrono::milliseconds(200);
        agent().set_services(fakes_.make(agent::make_run_body(std::move(seams))));
        auto now = now_;
        telegram().set_clock([now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); });
        telegram().set_random_source([](unsigned char* buffer, std::size_t size) {
            // 123456 as the code.
            std::uint32_t value = 123456;
            if (size != sizeof value)
                return false;
            std::memcpy(buffer, &value, sizeof value);
            return true;
        });
    }

    // The bridge is stopped while the runtime still runs, so the requests it drops are taken
    // out of the HTTP client before the harness stops the runtime.
    void TearDown() override
    {
        if (!harness_)
            return;
        background::stop_telegram(app());
        idle_for(std::chrono::milliseconds(30));
    }

    host::App& app() { return harness_->app(); }
    AppHarness& harness() { return *harness_; }
    background::Telegram& telegram() { return app().state<background::Telegram>(); }
    agent::Agent& agent() { return app().state<agent::Agent>(); }
    chats::LocalChats& store() { return app().state<chats::LocalChats>(); }

    void store_token()
    {
        ASSERT_TRUE(app().state<Credentials>().set_telegram_token(std::string(bot_token_text)));
        telegram().wake_poller();
    }

    // A token, the owner linked (the bot enabled), the model "p:mdl" and the project folder.
    void link_owner(std::function<void(background::BotConfig&)> adjust = {})
    {
        store_token();
        ASSERT_TRUE(telegram().bind_owner(owner_id, owner_id, std::string("owner")));
        ASSERT_TRUE(telegram().change_config([&](background::BotConfig& config) {
            config.model = "p:mdl";
            config.cwd = project_.path().string();
            if (adjust)
                adjust(config);
        }));
        telegram().wake_poller();
    }

    static Json message(std::int64_t from, const std::string& text, const std::string& type = "private",
                        std::optional<std::int64_t> chat = std::nullopt)
    {
        return Json{{"message_id", 1},
                    {"from", {{"id", from}, {"username", "user" + std::to_string(from)}}},
                    {"chat", {{"id", chat.value_or(from)}, {"type", type}}},
                    {"text", text}};
    }
    void send(const std::string& text) { bot_.queue_update(message(owner_id, text)); }
    void press(const std::string& data, std::int64_t from = owner_id, std::int64_t message_id = 100)
    {
        bot_.queue_update(Json{{"update_id", next_press_++},
                               {"callback_query",
                                {{"id", "cb" + std::to_string(next_press_)},
                                 {"from", {{"id", from}}},
                                 {"data", data},
                                 {"message", {{"message_id", message_id}, {"chat", {{"id", owner_id}}}}}}}});
    }

    bool wait_until(const std::function<bool()>& done) { return harness_->pump_until(done); }
    bool wait_calls(const std::string& method, std::size_t count)
    {
        return wait_until([&] { return bot_.calls(method).size() >= count; });
    }
    // Waits until a sent text equals `text`.
    bool wait_text(const std::string& text)
    {
        return wait_until([&] {
            for (const auto& sent : bot_.sent_texts())
                if (sent == text)
                    return true;
            return false;
        });
    }
    // Every sent text, for failure messages.
    std::string sent_log()
    {
        std::string log;
        for (const auto& text : bot_.sent_texts())
            log += "[" + text + "]\n";
        return log;
    }
    // Waits until a sent text contains `fragment`.
    bool wait_text_containing(const std::string& fragment)
    {
        return wait_until([&] {
            for (const auto& sent : bot_.sent_texts())
                if (sent.find(fragment) != std::string::npos)
                    return true;
            return false;
        });
    }
    // The `text` of answerCallbackQuery calls, in order.
    std::vector<std::string> callback_answers()
    {
        std::vector<std::string> answers;
        for (const auto& body : bot_.calls("answerCallbackQuery"))
            answers.push_back(body.value("text", ""));
        return answers;
    }
    bool wait_answer(const std::string& text)
    {
        return wait_until([&] {
            auto answers = callback_answers();
            return !answers.empty() && answers.back() == text;
        });
    }
    // Lets the program run for a while, for checks that something does not happen.
    void idle_for(std::chrono::milliseconds span)
    {
        auto until = std::chrono::steady_clock::now() + span;
        harness_->pump_until([until] { return std::chrono::steady_clock::now() >= until; });
    }
    // Waits until the poller has asked again after everything queued so far was handled.
    bool wait_polls(std::size_t more)
    {
        std::size_t seen = bot_.calls("getUpdates").size();
        return wait_calls("getUpdates", seen + more);
    }

    FakeBotApi bot_;
    TempDir project_;
    FakeAgentServices fakes_;
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(1000);
    std::int64_t next_press_ = 10000;
    std::optional<ScopedEnv> api_env_;
    std::unique_ptr<AppHarness> harness_;
};

}  // namespace kavra::test
