// Keep-awake through real agent runs: agent_start through the real dispatcher with the
// production run services, a local model played by the scripted server, and the real sleep
// inhibitor attached to the program's power state, talking to logind's stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "host/app.hpp"
#include "host/power.hpp"
#include "chats/chat_store.hpp"
#include "platform/fake_logind.hpp"
#include "platform/fake_portal.hpp"
#include "platform/keep_awake.hpp"
#include "support/app_harness.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

using namespace std::chrono_literals;

// Builds one server-sent event carrying a piece of answer text; the blank line at its end is what
// completes the event for the reader.
std::string openai_delta(const std::string& text)
{
    Json chunk = {{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

// Two events: an empty delta with the finish reason "stop", then the [DONE] marker that ends an
// OpenAI-style stream.
std::string openai_finish()
{
    Json finish = {{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
    return "data: " + finish.dump() + "\n\ndata: [DONE]\n\n";
}

// A model that starts each answer and holds the rest until the test lets it finish; answers
// are handed out in the order the requests arrive.
class HeldModel {
public:
    HeldModel()
        : server_([this](const RecordedRequest& request, std::size_t) {
              // Other paths get a 404 and add no entry, so an index into answers_ counts
              // completion requests only.
              if (!request.target.ends_with("/chat/completions"))
                  return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
              ScriptedReply reply = ScriptedReply::sse({openai_delta("Работаю")});
              std::lock_guard held(mutex_);
              // The same held body goes into the reply and stays in answers_, which is how finish
              // can later write to a response already under way.
              answers_.emplace_back();
              reply.held = answers_.back();
              return reply;
          })
    {
    }

    std::string base() const { return server_.base(); }
    bool wait_requests(std::size_t count) { return server_.wait_requests(count); }

    // Ends the `index`-th answer (in arrival order) properly.
    void finish(std::size_t index)
    {
        HeldBody answer;
        {
            // at() throws when that request has not arrived, so wait for the requests first. The
            // body is copied under the lock and written outside it, so a new request is not held
            // up by the write.
            std::lock_guard held(mutex_);
            answer = answers_.at(index);
        }
        answer.write(openai_finish());
        answer.release();
    }

private:
    std::mutex mutex_;
    std::vector<HeldBody> answers_;
    // Declared last so that it is built after, and destroyed before, the mutex and list its
    // handler uses.
    ScriptedHttpServer server_;
};

class KeepAwakeRunTest : public ::testing::Test {
protected:
    KeepAwakeRunTest()
    {
        // The members are complete by now, so the system bus variable already points to the
        // private bus when the inhibitor is made.
        harness_.app().state<host::Power>().attach_inhibitor(platform::make_sleep_inhibitor(2000ms));
        listener_ = harness_.app().state<agent::Agent>().listen([this](std::string_view type, const std::string&) {
            std::lock_guard held(mutex_);
            if (type == "end")
                ++ends_;
        });
    }
    // ends_ and mutex_ are declared after the harness and so are destroyed before it; without
    // unlistening here, a late event could reach a callback whose members are gone.
    ~KeepAwakeRunTest() override { harness_.app().state<agent::Agent>().unlisten(listener_); }

    // Stores a chat with one finished user message for the run to answer. A failed ASSERT here
    // returns only from this helper, and the test body goes on.
    void make_chat(const std::string& id)
    {
        chats::LocalChat chat;
        chat.meta.id = id;
        chat.meta.title = "t";
        chats::LocalMessage question;
        question.id = "u1";
        question.role = "user";
        question.content = "Сделай что-нибудь";
        question.status = "done";
        chat.messages.push_back(std::move(question));
        ASSERT_TRUE(harness_.app().state<chats::LocalChats>().save_chat(chat, std::nullopt));
    }

    // Provider p1 must be saved and the chat stored beforehand. Both runs use message id m1, each
    // in its own chat.
    Outcome start(const std::string& chat)
    {
        return harness_.invoke("agent_start",
                               {{"chatId", chat}, {"msgId", "m1"}, {"providerId", "p1"}, {"model", "fake-model"}});
    }

    // Counts ends since the fixture was built, over all chats: after two runs the second wait asks
    // for 2, not 1.
    bool wait_for_ends(int count)
    {
        return harness_.pump_until([&] {
            std::lock_guard held(mutex_);
            return ends_ >= count;
        });
    }

    unsigned active_runs()
    {
        auto& power = harness_.app().state<host::Power>();
        auto held = power.lock();
        return power.active_runs(held);
    }

    // Both buses private, so nothing of the machine's own desktop answers.
    PrivateSystemBus system_bus_;
    PrivateSessionBus session_bus_;
    FakeLogind logind_{system_bus_.address()};
    HeldModel model_;
    AppHarness harness_;

private:
    std::mutex mutex_;
    int ends_ = 0;
    agent::Agent::ListenerId listener_ = 0;
};

TEST_F(KeepAwakeRunTest, TwoOverlappingRunsHoldOneLogindLockUntilTheLastEnds)
{
    ASSERT_TRUE(logind_.ready());
    // The /v1 base leads the run's requests to the scripted server, whose handler matches on the
    // /chat/completions ending.
    Json provider = {{"id", "p1"},
                     {"name", "Local"},
                     {"format", "openai"},
                     {"baseUrl", model_.base() + "/v1"},
                     {"models", Json::array({Json{{"id", "fake-model"}}})}};
    ASSERT_TRUE(harness_.invoke("provider_save", {{"provider", provider}}).ok());
    ASSERT_TRUE(harness_.invoke("settings_set", {{"patch", {{"keepAwake", true}}}}).ok());
    make_chat("a");
    make_chat("b");

    auto first = start("a");
    ASSERT_TRUE(first.ok()) << first.error.value_or("");
    auto second = start("b");
    ASSERT_TRUE(second.ok()) << second.error.value_or("");
    // Both runs are streaming their answers: both are counted and neither has ended.
    ASSERT_TRUE(model_.wait_requests(2));
    ASSERT_TRUE(logind_.log.wait_for(1));
    // Two runs are active but the log holds a single Inhibit call, so the second run shares the
    // first one's lock.
    EXPECT_EQ(logind_.log.calls(), std::vector<std::string>{"Inhibit sleep:idle Кавра агент работает block"});
    EXPECT_EQ(active_runs(), 2u);
    int lock = logind_.lock_end(0);
    ASSERT_GE(lock, 0);

    // Index 0 is whichever request arrived first, from chat a or b; the checks hold either way.
    model_.finish(0);
    ASSERT_TRUE(wait_for_ends(1));
    EXPECT_EQ(active_runs(), 1u);
    // A zero wait asks about the state right now, while the check after the last run allows up to
    // ten seconds for the release.
    EXPECT_FALSE(closed(lock, 0ms)) << "the other run still goes on";

    model_.finish(1);
    ASSERT_TRUE(wait_for_ends(2));
    EXPECT_TRUE(closed(lock, 10s)) << "the lock outlived the last run";
    EXPECT_EQ(active_runs(), 0u);
    // Still one call in total: going from two runs to one did not drop the lock and take a new
    // one.
    EXPECT_EQ(logind_.log.calls().size(), 1u);
}

}  // namespace
}  // namespace kavra::test
