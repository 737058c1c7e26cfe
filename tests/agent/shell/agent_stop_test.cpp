// Stopping a run while its Bash call waits: agent_start and agent_stop through the real
// dispatcher, a scripted model and the real shell tool.
#include "agent/agent.hpp"
#include "agent/runtime/run_loop.hpp"
#include "app/app.hpp"
#include "chats/chat_store.hpp"

#include "shell_test_support.hpp"
#include "support/agent/fake_services.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kavra::agent {
namespace {

using namespace llm::event;

class AgentStopShellTest : public ::testing::Test {
protected:
    AgentStopShellTest()
    {
        fakes_.providers->add_local("p");
        listener_ = agent().listen([this](std::string_view type, const std::string& payload) {
            std::lock_guard held(mutex_);
            events_.emplace_back(std::string(type), payload);
        });
        LoopSeams seams = production_loop_seams(harness_.app().timing(), &harness_.app().runtime());
        seams.mcp_wait = std::chrono::milliseconds(200);
        agent().set_services(fakes_.make(make_run_body(std::move(seams))));
        chats::LocalChat chat;
        chat.meta.id = "c1";
        chat.meta.title = "t";
        chat.meta.cwd = project_.path().string();
        chats::LocalMessage question;
        question.id = "u1";
        question.role = "user";
        question.content = "Запусти";
        question.status = "done";
        chat.messages.push_back(question);
        EXPECT_TRUE(harness_.app().state<chats::LocalChats>().save_chat(chat, std::nullopt));
    }
    ~AgentStopShellTest() override { agent().unlisten(listener_); }

    Agent& agent() { return harness_.app().state<Agent>(); }

    // The text of every `output` event so far, joined.
    std::string live_output()
    {
        harness_.events();
        std::lock_guard held(mutex_);
        std::string all;
        for (auto& [type, payload] : events_) {
            if (type != "output")
                continue;
            const Json event = Json::parse(payload, nullptr, false);
            if (event.is_object())
                all += event.value("text", "");
        }
        return all;
    }

    std::string last_of(std::string_view kind)
    {
        std::lock_guard held(mutex_);
        std::string found;
        for (auto& [type, payload] : events_)
            if (type == kind)
                found = payload;
        return found;
    }

    kavra::test::TempDir project_;
    test::AppHarness harness_;
    test::FakeAgentServices fakes_;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    Agent::ListenerId listener_ = 0;
};

TEST_F(AgentStopShellTest, StopKillsTheWaitingCommandsTree)
{
    const std::string script = "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; echo $$; sleep 1000";
    fakes_.model->add_turn({ToolUse{"tu1", "Bash", Json{{"command", script}}}, Done{"tool_use"}});
    ASSERT_TRUE(harness_
                    .invoke("agent_start", {{"chatId", "c1"},
                                            {"msgId", "m1"},
                                            {"providerId", "p"},
                                            {"model", "mdl"},
                                            {"options", {{"mode", "bypass"}}}})
                    .ok());
    std::vector<pid_t> pids;
    ASSERT_TRUE(harness_.pump_until([&] {
        pids = shell::test::pids_in(live_output());
        return pids.size() >= 3;
    }));
    ASSERT_TRUE(harness_.invoke("agent_stop", {{"chatId", "c1"}}).ok());
    ASSERT_TRUE(harness_.pump_until([&] { return !last_of("end").empty(); }));
    EXPECT_EQ(Json::parse(last_of("end"))["status"], "stopped");
    for (pid_t pid : pids) {
        EXPECT_TRUE(shell::test::killed(pid)) << pid;
    }
    EXPECT_TRUE(shell::test::own_zombies().empty());
}

}  // namespace
}  // namespace kavra::agent
