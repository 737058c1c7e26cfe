// An automation run end to end: automation_run_now through the real dispatcher, the agent
// runtime's own start, the production loop over a scripted model, and the end event recorded.
#include <gtest/gtest.h>

#include "automations_fixture.hpp"
#include "background/automations_store.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/agent/scripted_model.hpp"

namespace kavra::test {
namespace {

using namespace llm::event;

// Not built on AutomationsTest, whose constructor would put the StartSeam in place of the agent
// runtime's own start.
class AutomationRunTest : public AgentDispatchTest {};

TEST_F(AutomationRunTest, RunNowAnswersInANewChatAndRecordsTheEnd)
{
    // Queued before the run, so that the model has its answer ready when the loop first asks.
    fakes.model->add_turn({Delta{"Отчёт готов"}, Done{"end_turn"}});
    Json task = task_args();
    task["model"] = "mdl";
    task["cwd"] = project.path().string();
    ASSERT_TRUE(harness.invoke("automation_save", {{"task", task}}).ok());

    auto started = harness.invoke("automation_run_now", {{"id", "t1"}});
    ASSERT_TRUE(started.ok()) << started.error.value_or("");
    const std::string chat_id = started.result->get<std::string>();
    ASSERT_TRUE(wait_for("end"));

    auto& automations = harness.app().state<background::Automations>();
    // Takes the lock anew for each poll and returns a copy, so the lock is free between polls for
    // the code that records the end.
    auto outcome = [&] {
        auto held = automations.lock();
        return automations.record(held).tasks.at(0).runs.at(0);
    };
    // Seeing the "end" event does not prove that the store has recorded it yet, hence the second
    // wait.
    ASSERT_TRUE(harness.pump_until([&] { return outcome().status != background::RunStatus::running; }));
    background::AutomationRun run = outcome();
    EXPECT_EQ(run.status, background::RunStatus::done);
    EXPECT_EQ(run.chat_id, chat_id);
    EXPECT_TRUE(run.duration_ms);
    EXPECT_FALSE(run.error);

    auto chat = store().get_chat(chat_id);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->meta.cwd, project.path().string());
    // The prompt, trimmed on save, and the model's answer.
    ASSERT_EQ(chat->messages.size(), 2u);
    EXPECT_EQ(chat->messages[0].content, "Собери отчёт");
    EXPECT_EQ(chat->messages[1].role, "assistant");
    EXPECT_EQ(chat->messages[1].content, "Отчёт готов");
    EXPECT_EQ(chat->messages[1].status, "done");
    // The prompt must also have reached the model, not just the chat.
    EXPECT_NE(fakes.model->requests().at(0).dump().find("Собери отчёт"), std::string::npos);
}

}  // namespace
}  // namespace kavra::test
