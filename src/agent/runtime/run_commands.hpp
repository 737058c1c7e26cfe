#pragma once

#include <string_view>

#include "agent/runtime/run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {
class Dispatcher;
}

namespace kavra::agent {

class Agent;

// Hands a reply to the chat run's waiting question: "ответ уже закончился" without a live
// run or when the waiting side is gone, "на этот запрос уже ответили" when no question with
// that id waits. Main thread or any thread; short locks only.
Result<void> deliver_reply(Agent& agent, std::string_view chat_id, const std::string& id, Reply reply);

// Queues the trimmed text on the chat's live run: "пустое дополнение" for a blank text (also
// without a run), "ответ уже закончился — отправьте как новый вопрос" without a live run.
Result<void> steer_run(Agent& agent, std::string_view chat_id, std::string_view text);

// The `agent_runs` snapshot: one element per live run, keys in the order chatId, msgId,
// state{blocks, asks, outputs, running, input, output, context}.
OrderedJson runs_snapshot(Agent& agent);

// Registers agent_start, agent_reply, agent_steer, agent_set_mode, agent_stop and agent_runs.
void register_agent_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::agent
