#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent/runtime/run_loop.hpp"
#include "chats/chat_store.hpp"
#include "core/json.hpp"
#include "support/agent/fake_services.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

// Agent runs as the program runs them: agent_start and the other run commands through the
// real dispatcher, the run spine around the production agent loop, and fake neighbour
// services. The chat "c1" holds one user question and works in the folder `project`; the
// provider "p" is a local one; every "agent" event is recorded in order.
namespace kavra::test {

class AgentDispatchTest : public ::testing::Test {
protected:
    explicit AgentDispatchTest(std::string question = "Поздоровайся", Timing timing = Timing::defaults());
    ~AgentDispatchTest() override;

    agent::Agent& agent();
    chats::LocalChats& store();

    // The production loop seams with the MCP wait shortened to 200 ms.
    agent::LoopSeams loop_seams();
    // Installs the fakes with the loop over `seams` as the run body; `adjust` may replace
    // services of the set first (an MCP service of the test's own, say).
    void install(agent::LoopSeams seams, const std::function<void(agent::AgentServices&)>& adjust = {});

    // agent_start for "c1" answering as "m1" with model "mdl"; `options` are the run options.
    Outcome start(const std::string& provider = "p", std::optional<Json> options = std::nullopt);
    Outcome stop();
    // agent_start of a further run "msg" of "c1" in permission mode `mode`; true when it started.
    bool start_run(const std::string& msg, const std::string& mode);
    // The request of the n-th question ("ask" event), null when it has not come.
    Json asked(std::size_t n);
    // Answers the question `id` with a refusal; true when the answer was taken.
    bool refuse(const std::string& id);

    // The payloads of the events of `type` (every event when empty), in order.
    std::vector<std::string> texts(std::string_view type = {});
    // The payload of the last event of `type`, empty when none came.
    std::string last(std::string_view type);
    // Pumps the main thread until `count` events of `type` came (bounded).
    bool wait_for(std::string_view type, std::size_t count = 1);

    chats::LocalChat chat();
    // The run's answer "m1" as stored in the chat file.
    chats::LocalMessage answer();

    TempDir project;
    AppHarness harness;
    FakeAgentServices fakes;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    agent::Agent::ListenerId listener_ = 0;
};

}  // namespace kavra::test
