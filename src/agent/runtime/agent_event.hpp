#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

// The payload of the application event "agent": one record per step of a run, written with
// "type" first and every field present, in a fixed order.
namespace kavra::agent {

namespace ev {

struct Start {
    std::string chat_id, msg_id;
};
struct Delta {
    std::string chat_id, msg_id, text;
};
struct Reasoning {
    std::string chat_id, msg_id, text;
};
struct Recast {
    std::string chat_id, msg_id, text;
};
struct Block {
    std::string chat_id, msg_id;
    Json block;
};
struct Running {
    std::string chat_id, msg_id, id;
};
struct Output {
    std::string chat_id, msg_id, id, text;
};
struct Ask {
    std::string chat_id, msg_id;
    Json request;
};
struct Answered {
    std::string chat_id, msg_id, id;
};
struct Todos {  // no msgId
    std::string chat_id;
    Json todos;
};
struct Mode {  // no msgId
    std::string chat_id, mode;
};
struct Usage {
    std::string chat_id, msg_id;
    std::uint64_t input = 0, output = 0, context = 0;
};
struct End {
    std::string chat_id, msg_id, status;
    std::optional<std::string> error;
    std::vector<std::string> notes;
};

}  // namespace ev

using AgentEvent = std::variant<ev::Start, ev::Delta, ev::Reasoning, ev::Recast, ev::Block, ev::Running, ev::Output,
                                ev::Ask, ev::Answered, ev::Todos, ev::Mode, ev::Usage, ev::End>;

// The "type" word of the event ("start", "delta", …, "end").
std::string_view event_type(const AgentEvent& event);

// The compact JSON text: "type" first, then the fields in their order ("chatId", "msgId",
// …), no white space, integers in decimal. Nested values (block, request, todos) are free
// JSON with sorted keys. Invalid UTF-8 is replaced; never throws.
std::string agent_event_text(const AgentEvent& event);
// Appends the same text to `out` (for callers that reuse a buffer).
void append_agent_event_text(std::string& out, const AgentEvent& event);

}  // namespace kavra::agent
