// The agent loop as the program runs it: agent_start through the real dispatcher, the run
// spine around the loop and fake neighbour services.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/agent.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/system_prompts.hpp"
#include "app/app.hpp"
#include "chats/chat_store.hpp"
#include "core/url.hpp"
#include "llm/chat_options.hpp"
#include "support/agent/fake_services.hpp"
#include "support/app_harness.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;

class LoopDispatchTest : public ::testing::Test {
protected:
    LoopDispatchTest()
    {
        fakes.providers->add_local("p");
        listener_ = agent().listen([this](std::string_view type, const std::string& payload) {
            std::lock_guard held(mutex_);
            events_.emplace_back(std::string(type), payload);
        });
        LoopSeams seams = production_loop_seams(harness.app().timing(), &harness.app().runtime());
        seams.mcp_wait = std::chrono::milliseconds(200);
        agent().set_services(fakes.make(make_run_body(std::move(seams))));
        make_chat();
    }
    ~LoopDispatchTest() override { agent().unlisten(listener_); }

    Agent& agent() { return harness.app().state<Agent>(); }
    chats::LocalChats& store() { return harness.app().state<chats::LocalChats>(); }

    void make_chat()
    {
        chats::LocalChat chat;
        chat.meta.id = "c1";
        chat.meta.title = "t";
        chats::LocalMessage question;
        question.id = "u1";
        question.role = "user";
        question.content = "Поздоровайся";
        question.status = "done";
        chat.messages.push_back(question);
        ASSERT_TRUE(store().save_chat(chat, std::nullopt));
    }

    test::Outcome start(const std::string& provider = "p")
    {
        return harness.invoke("agent_start",
                              {{"chatId", "c1"}, {"msgId", "m1"}, {"providerId", provider}, {"model", "mdl"}});
    }

    std::vector<std::string> texts(std::string_view only = {})
    {
        harness.events();
        std::lock_guard held(mutex_);
        std::vector<std::string> out;
        for (auto& [type, text] : events_)
            if (only.empty() || type == only)
                out.push_back(text);
        return out;
    }

    bool wait_for(std::string_view type)
    {
        return harness.pump_until([&] {
            std::lock_guard held(mutex_);
            for (auto& e : events_)
                if (e.first == type)
                    return true;
            return false;
        });
    }

    chats::LocalMessage answer()
    {
        auto chat = store().get_chat("c1");
        EXPECT_TRUE(chat);
        if (chat)
            for (auto& m : chat->messages)
                if (m.id == "m1")
                    return m;
        ADD_FAILURE() << "no answer";
        return {};
    }

    test::AppHarness harness;
    test::FakeAgentServices fakes;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    Agent::ListenerId listener_ = 0;
};

TEST_F(LoopDispatchTest, TextAnswerGivesExactlyTheseEvents)
{
    fakes.model->add_turn({Delta{"При"}, Delta{"вет"}, Usage{100, 20}, Done{"end_turn"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           R"({"type":"start","chatId":"c1","msgId":"m1"})",
                           R"({"type":"delta","chatId":"c1","msgId":"m1","text":"При"})",
                           R"({"type":"delta","chatId":"c1","msgId":"m1","text":"вет"})",
                           R"({"type":"usage","chatId":"c1","msgId":"m1","input":100,"output":20,"context":120})",
                           R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})",
                       }));
    const auto m1 = answer();
    EXPECT_EQ(m1.status, "done");
    EXPECT_EQ(m1.content, "Привет");
    ASSERT_EQ(fakes.model->calls(), 1u);
    const std::string system = fakes.model->requests()[0].value("system", "");
    EXPECT_NE(system.find("Система: Linux, оболочка bash"), std::string::npos) << system;
    EXPECT_NE(system.find("Сегодня: " + today_utc() + " (UTC)"), std::string::npos);
}

TEST_F(LoopDispatchTest, SteeringCutsTheStreamAndTheNextRequestCarriesTheNote)
{
    auto gate = std::make_shared<test::Gate>();
    fakes.model->add_turn({Reasoning{"думаю"}, Delta{"При"}, gate, Delta{"вет"}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"Коротко."}, Done{"end_turn"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(harness.pump_until([&] { return gate->reached(); }));
    ASSERT_TRUE(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", " короче "}}).ok());
    gate->release();
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(fakes.model->calls(), 2u);
    const auto blocks = answer().blocks;
    ASSERT_GE(blocks.size(), 3u);
    // The waiting text is seen after the next event ("вет"), which is still taken.
    EXPECT_EQ(blocks[1], Json::parse(R"({"type":"text","text":"Привет"})"));
    EXPECT_EQ(blocks[2], Json::parse(R"({"type":"note","text":"короче","in_reasoning":false,"reasoning":"думаю","wrote":true})"));
    EXPECT_NE(dump_compact(fakes.model->requests()[1]).find("короче"), std::string::npos);
}

TEST_F(LoopDispatchTest, StopDuringHangingCallKeepsThePartialText)
{
    fakes.model->add_turn({Delta{"Частичный"}, test::HangUntilCancelled{}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("delta"));
    ASSERT_TRUE(harness.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("end").back(), R"({"type":"end","chatId":"c1","msgId":"m1","status":"stopped","error":null,"notes":[]})");
    const auto m1 = answer();
    EXPECT_EQ(m1.status, "stopped");
    EXPECT_EQ(m1.content, "Частичный");
}

TEST_F(LoopDispatchTest, ExpiredServiceLoginSignsOutOnce)
{
    llm::ProviderTarget target{*Url::parse("https://kavra.example/api/app/messages")};
    target.format = llm::ApiFormat::anthropic;
    target.exact = true;
    fakes.providers->add("kavra", target);
    fakes.model->add_turn({Failure{"Провайдер ответил ошибкой 401: сессия истекла"}});
    ASSERT_TRUE(start("kavra").ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("end").back(), R"x({"type":"end","chatId":"c1","msgId":"m1","status":"error","error":"Вход в Кавра истёк — войдите снова (внизу слева)","notes":[]})x");
    EXPECT_EQ(fakes.session->sign_outs.load(), 1);
    // The service account is offered web_fetch on the provider's side, never WebFetch.
    const Json request = fakes.model->requests().at(0);
    bool web_fetch_server = false;
    for (const auto& tool : request["tools"]) {
        EXPECT_NE(tool.value("name", ""), "WebFetch");
        web_fetch_server = web_fetch_server || tool == llm::web_fetch_tool();
    }
    EXPECT_TRUE(web_fetch_server);
}

}  // namespace
}  // namespace kavra::agent
