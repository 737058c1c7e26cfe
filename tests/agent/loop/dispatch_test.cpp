// The agent loop as the program runs it: agent_start through the real dispatcher, the run
// spine around the loop and fake neighbour services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "agent/runtime/system_prompts.hpp"
#include "core/url.hpp"
#include "llm/chat_options.hpp"
#include "loop_fakes.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;

// Adds nothing to the base fixture; it only gives these tests their own suite name, so the fakes,
// the harness and the start, stop and wait helpers all come from the base.
class LoopDispatchTest : public kavra::test::AgentDispatchTest {};

TEST_F(LoopDispatchTest, TextAnswerGivesExactlyTheseEvents)
{
    // The answer comes in two deltas so the test can tell streaming from storing: each delta must
    // go out as its own event, while the saved message holds the joined text.
    fakes.model->add_turn({Delta{"При"}, Delta{"вет"}, Usage{100, 20}, Done{"end_turn"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("end"));
    // The whole list is compared as exact text, so an extra event, another order or a renamed key
    // fails here. The context figure is input plus output: 100 + 20 = 120.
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
    // The gate holds the scripted stream between "При" and "вет", so the steering text arrives
    // while the first call is still open.
    auto gate = std::make_shared<kavra::test::Gate>();
    fakes.model->add_turn({Reasoning{"думаю"}, Delta{"При"}, gate, Delta{"вет"}, Done{"end_turn"}});
    fakes.model->add_turn({Delta{"Коротко."}, Done{"end_turn"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(harness.pump_until([&] { return gate->reached(); }));
    ASSERT_TRUE(harness.invoke("agent_steer", {{"chatId", "c1"}, {"text", " короче "}}).ok());
    // Released only after the steer was accepted; earlier, the first answer could finish with no
    // text waiting and nothing would be cut.
    gate->release();
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(fakes.model->calls(), 2u);
    const auto blocks = answer().blocks;
    ASSERT_GE(blocks.size(), 3u);
    // The waiting text is seen after the next event ("вет"), which is still taken.
    EXPECT_EQ(blocks[1], Json::parse(R"({"type":"text","text":"Привет"})"));
    // The note holds the steering text without its surrounding blanks, plus the reasoning so far.
    // `wrote` is true and `in_reasoning` false because answer text had already begun when the cut
    // came.
    EXPECT_EQ(blocks[2], Json::parse(R"({"type":"note","text":"короче","in_reasoning":false,"reasoning":"думаю","wrote":true})"));
    EXPECT_NE(dump_compact(fakes.model->requests()[1]).find("короче"), std::string::npos);
}

TEST_F(LoopDispatchTest, StopDuringHangingCallKeepsThePartialText)
{
    // The scripted call does not finish by itself, so the end event has to come from the stop.
    fakes.model->add_turn({Delta{"Частичный"}, kavra::test::HangUntilCancelled{}});
    ASSERT_TRUE(start().ok());
    // Stopping before the first delta would leave no partial text to check.
    ASSERT_TRUE(wait_for("delta"));
    ASSERT_TRUE(stop().ok());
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
    // The raw string needs the `x` delimiter: the text contains `)"` after "слева", which would
    // close a plain raw string early. The provider's own 401 message must not reach the user.
    EXPECT_EQ(texts("end").back(), R"x({"type":"end","chatId":"c1","msgId":"m1","status":"error","error":"Вход в Кавра истёк — войдите снова (внизу слева)","notes":[]})x");
    EXPECT_EQ(fakes.session->sign_outs.load(), 1);
    // The service account is offered web_fetch on the provider's side, never WebFetch.
    const Json request = fakes.model->requests().at(0);
    bool web_fetch_server = false;
    for (const auto& tool : request["tools"]) {
        EXPECT_NE(tool.value("name", ""), "WebFetch");
        // The whole tool object is compared, not just its name, and one match anywhere in the list
        // is enough.
        web_fetch_server = web_fetch_server || tool == llm::web_fetch_tool();
    }
    EXPECT_TRUE(web_fetch_server);
}

TEST_F(LoopDispatchTest, McpServerSlowerThanTheWaitGivesNothingAndTheRunStarts)
{
    // The fake session goes by name prefix: "hang-slow" never answers, while "fast" returns one
    // tool called "ping".
    auto mcp = std::make_shared<test::ServerMcp>(std::vector<std::string>{"hang-slow", "fast"});
    install(loop_seams(), [&](AgentServices& services) { services.mcp = mcp; });
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
    ASSERT_EQ(fakes.model->calls(), 1u);
    const auto offered = test::tool_names_of(fakes.model->requests()[0]);
    // Exactly one, so the tool is neither lost with the slow server nor offered twice.
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "mcp__fast__ping"), 1);
    for (const auto& name : offered)
        EXPECT_EQ(name.find("slow"), std::string::npos) << name;
    // The pending connection must be cancelled when the wait runs out, not left behind the run.
    EXPECT_EQ(mcp->session->cancelled.load(), 1);
}

TEST_F(LoopDispatchTest, StopDuringTheMcpWaitEndsTheRunStopped)
{
    auto mcp = std::make_shared<test::ServerMcp>(std::vector<std::string>{"hang", "fast"});
    LoopSeams seams = loop_seams();
    // An hour rules out the timeout as the reason the run ends.
    seams.mcp_wait = std::chrono::hours(1);
    install(std::move(seams), [&](AgentServices& services) { services.mcp = mcp; });
    ASSERT_TRUE(start().ok());
    // The counter rises as each connection begins, so 2 means both were started and the stop lands
    // inside the wait. Connecting one after another would stay at 1, stuck on "hang".
    ASSERT_TRUE(harness.pump_until([&] { return mcp->session->started.load() == 2; }));
    ASSERT_TRUE(stop().ok());
    // Within the harness's bounded wait, far short of the hour the wait would last.
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(last("end"), R"({"type":"end","chatId":"c1","msgId":"m1","status":"stopped","error":null,"notes":[]})");
    // Only "hang" counts its cancellation; the model was never called because the run ended before
    // its first request.
    EXPECT_EQ(mcp->session->cancelled.load(), 1);
    EXPECT_EQ(fakes.model->calls(), 0u);
    EXPECT_EQ(answer().status, "stopped");
}

}  // namespace
}  // namespace kavra::agent
