#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace kavra::llm {

// The provider-neutral events of one model answer.
namespace event {

struct Delta {  // answer text
    std::string text;
    bool operator==(const Delta&) const = default;
};
struct Reasoning {
    std::string text;
    bool operator==(const Reasoning&) const = default;
};
// Text already passed on as Delta that turned out to be reasoning; consumers take it back
// from the end of the answer text they collected.
struct Recast {
    std::string text;
    bool operator==(const Recast&) const = default;
};
struct Signature {
    std::string signature;
    bool operator==(const Signature&) const = default;
};
struct ToolUse {
    std::string id;
    std::string name;
    Json input = Json::object();
    bool operator==(const ToolUse&) const = default;
};
struct Server {  // a server tool block, passed on whole
    Json block;
    bool operator==(const Server&) const = default;
};
struct SourceItem {
    std::string title;
    std::string url;
    bool operator==(const SourceItem&) const = default;
};
struct Sources {
    std::vector<SourceItem> items;
    bool operator==(const Sources&) const = default;
};
struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    bool operator==(const Usage&) const = default;
};
struct Context {
    std::uint64_t tokens = 0;
    bool operator==(const Context&) const = default;
};
struct Done {
    std::optional<std::string> stop_reason;
    bool operator==(const Done&) const = default;
};
struct Failure {  // the answer ended with an error
    std::string message;
    bool operator==(const Failure&) const = default;
};

}  // namespace event

using StreamEvent = std::variant<event::Delta, event::Reasoning, event::Recast, event::Signature, event::ToolUse,
                                 event::Server, event::Sources, event::Usage, event::Context, event::Done,
                                 event::Failure>;

// Done or error: the event that ends every answer.
bool is_terminal(const StreamEvent& event);

// The JSON form sent to the front end: "type" first ("delta", "reasoning", "recast",
// "signature", "toolUse", "server", "sources", "usage", "context", "done", "error"), then the
// fields in their order. Free JSON inside (tool input, server block) keeps sorted keys.
OrderedJson serialize_stream_event(const StreamEvent& event);
// The same as compact text.
std::string stream_event_text(const StreamEvent& event);

}  // namespace kavra::llm
