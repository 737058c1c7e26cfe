// Tool calls as the program runs them: agent_start through the real dispatcher, a scripted
// model, the real loop and tool-call handling, and a recording Bash arm.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/agent.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/tools/executor.hpp"
#include "app/app.hpp"
#include "chats/chat_store.hpp"
#include "support/agent/fake_services.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace asio = boost::asio;

class ToolCallDispatchTest : public ::testing::Test {
protected:
    ToolCallDispatchTest()
        : bash_(arm_bash, [this](const ToolCallContext&, const ToolCall& call) -> asio::awaitable<ToolOutcome> {
            ++bash_calls;
            co_return ToolOutcome::ok("вывод: " + call.input.value("command", ""), Json());
        })
    {
        fakes.providers->add_local("p");
        listener_ = agent().listen([this](std::string_view type, const std::string& payload) {
            std::lock_guard held(mutex_);
            events_.emplace_back(std::string(type), payload);
        });
        LoopSeams seams = production_loop_seams(harness.app().timing(), &harness.app().runtime());
        seams.mcp_wait = std::chrono::milliseconds(200);
        agent().set_services(fakes.make(make_run_body(std::move(seams))));
        chats::LocalChat chat;
        chat.meta.id = "c1";
        chat.meta.title = "t";
        chat.meta.cwd = project.path().string();
        chats::LocalMessage question;
        question.id = "u1";
        question.role = "user";
        question.content = "Скажи hi";
        question.status = "done";
        chat.messages.push_back(question);
        EXPECT_TRUE(store().save_chat(chat, std::nullopt));
    }
    ~ToolCallDispatchTest() override { agent().unlisten(listener_); }

    Agent& agent() { return harness.app().state<Agent>(); }
    chats::LocalChats& store() { return harness.app().state<chats::LocalChats>(); }

    kavra::test::Outcome start()
    {
        return harness.invoke("agent_start", {{"chatId", "c1"}, {"msgId", "m1"}, {"providerId", "p"}, {"model", "mdl"}});
    }
    kavra::test::Outcome reply(const std::string& id, const std::string& decision)
    {
        return harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", id}, {"reply", {{"decision", decision}}}});
    }

    std::vector<std::string> texts(std::string_view only)
    {
        harness.events();
        std::lock_guard held(mutex_);
        std::vector<std::string> out;
        for (auto& [type, text] : events_)
            if (type == only)
                out.push_back(text);
        return out;
    }
    bool wait_for(std::string_view type, std::size_t count = 1)
    {
        return harness.pump_until([&] {
            std::lock_guard held(mutex_);
            std::size_t seen = 0;
            for (auto& e : events_)
                if (e.first == type)
                    ++seen;
            return seen >= count;
        });
    }
    chats::LocalChat chat()
    {
        auto loaded = store().get_chat("c1");
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : chats::LocalChat{};
    }
    chats::LocalMessage answer()
    {
        for (auto& m : chat().messages)
            if (m.id == "m1")
                return m;
        ADD_FAILURE() << "no answer";
        return {};
    }

    kavra::test::TempDir project;
    kavra::test::AppHarness harness;
    kavra::test::FakeAgentServices fakes;
    std::atomic<int> bash_calls{0};

private:
    ScopedToolArm bash_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    Agent::ListenerId listener_ = 0;
};

TEST_F(ToolCallDispatchTest, AlwaysAnswerStoresTheRuleAndTheSameCallRunsWithoutAsking)
{
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "echo hi"}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"tu2", "Bash", Json{{"command", "echo hi"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("ask"));
    EXPECT_EQ(texts("ask"), std::vector<std::string>{
                                R"x({"type":"ask","chatId":"c1","msgId":"m1","request":{"cwd":")x" + project.path().string()
                                + R"x(","id":"tu1","input":{"command":"echo hi"},"rule":"Bash(echo:*)","tool":"Bash"}})x"});
    EXPECT_EQ(bash_calls.load(), 0);
    ASSERT_TRUE(reply("tu1", "always").ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("end").back(), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
    EXPECT_EQ(texts("ask").size(), 1u);
    EXPECT_EQ(bash_calls.load(), 2);
    EXPECT_EQ(texts("running").front(), R"({"type":"running","chatId":"c1","msgId":"m1","id":"tu1"})");

    // The rule is stored with the chat once (in the background).
    ASSERT_TRUE(harness.pump_until([&] { return !chat().meta.allow.empty(); }));
    EXPECT_EQ(chat().meta.allow, std::vector<std::string>{"Bash(echo:*)"});

    const auto m1 = answer();
    EXPECT_EQ(m1.status, "done");
    EXPECT_EQ(m1.content, "Готово");
    std::size_t results = 0;
    for (const Json& block : m1.blocks)
        if (block.value("type", "") == "tool_result") {
            ++results;
            EXPECT_NE(dump_compact(block).find("вывод: echo hi"), std::string::npos) << dump_compact(block);
        }
    EXPECT_EQ(results, 2u);
}

TEST_F(ToolCallDispatchTest, SwitchingToBypassAnswersTheOpenQuestion)
{
    fakes.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", "make"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Собрано"}, kavra::test::HangUntilCancelled{}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("ask"));
    ASSERT_TRUE(harness.invoke("agent_set_mode", {{"chatId", "c1"}, {"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("delta"));
    EXPECT_EQ(texts("answered"), std::vector<std::string>{R"({"type":"answered","chatId":"c1","msgId":"m1","id":"tu1"})"});
    EXPECT_EQ(bash_calls.load(), 1);
    // The run answered the question itself; the user's late answer finds nothing to answer.
    auto late = reply("tu1", "deny");
    EXPECT_EQ(late.error, std::optional<std::string>("на этот запрос уже ответили"));
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
}

}  // namespace
}  // namespace kavra::agent
