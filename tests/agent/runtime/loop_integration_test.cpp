/*
 * Drives the production loop body through the real dispatcher with a scripted model: one user
 * question, one turn of text, usage and done, then checks of the end event and of the stored
 * message.
 */
#include "agent/runtime/run_fixture.hpp"

#include "agent/runtime/run_loop.hpp"

namespace kavra::agent {
namespace {

class LoopIntegrationTest : public RunFixture {};

TEST_F(LoopIntegrationTest, ScriptedAnswerThroughTheLoopEndsDone)
{
    chats::LocalMessage question;
    question.id = "u1";
    question.role = "user";
    question.content = "Здравствуй";
    make_chat("c1", std::nullopt, {question});
    fakes.model->add_turn({llm::StreamEvent(llm::event::Delta{"Привет"}), llm::StreamEvent(llm::event::Usage{10, 5}),
                           llm::StreamEvent(llm::event::Done{})});
    use_body(make_run_body(production_loop_seams(harness.app().timing(), &harness.app().runtime())));
    ASSERT_TRUE(start("c1", "m1").ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts_of("end").back(),
              R"({"type":"end","chatId":"c1","msgId":"m1","status":"done","error":null,"notes":[]})");
    auto m1 = message("c1", "m1");
    EXPECT_EQ(m1.status, "done");
    EXPECT_EQ(m1.content, "Привет");
    // The context count here is the turn's two counts together: 10 input + 5 output = 15.
    EXPECT_EQ(m1.usage, (Json{{"input", 10}, {"output", 5}, {"context", 15}}));
    EXPECT_EQ(fakes.model->calls(), 1u);
}

}  // namespace
}  // namespace kavra::agent
