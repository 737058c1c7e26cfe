#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::llm {

// A function tool offered to the model.
struct ToolSpec {
    std::string name;
    std::string description;
    Json input_schema = Json::object();
};

// The settings of one model call. The first five come from the chat command's `options`;
// the rest are filled in by the callers that offer tools.
struct ChatOptions {
    std::optional<std::string> system;  // the chat's own system text (read by the message building)
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    bool reasoning = false;
    bool web_search = false;
    std::vector<ToolSpec> tools;
    std::vector<Json> server_tools;  // sent to Anthropic only
    bool tool_choice_none = false;   // send the tools but forbid calling them
};

// Reads the JSON keys "system", "maxTokens", "temperature", "reasoning" and "webSearch"; absent
// and null both mean not given, other keys are skipped. A value of the wrong type (a negative
// or fractional maxTokens, a text for reasoning …) fails with a text naming
// "struct ChatOptions".
Result<ChatOptions> chat_options_from_json(const Json& value);

// The server tools that callers put into `server_tools`.
Json web_search_tool();  // {"max_uses":5,"name":"web_search","type":"web_search_20250305"}
Json web_fetch_tool();   // {"max_uses":10,"name":"web_fetch","type":"web_fetch_20250910"}

}  // namespace kavra::llm
