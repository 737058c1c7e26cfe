#pragma once

#include <optional>
#include <string>
#include <utility>

#include "chats/records.hpp"
#include "core/json.hpp"

namespace kavra::agent {

// A tool offered to a model: its name, English description and JSON input schema.
struct ToolSpec {
    std::string name;
    std::string description;
    Json input_schema = Json::object();
};

// The result of every tool call. Tools never fail towards the loop: a problem is an outcome
// with `is_error` set and a Russian text for the model.
struct ToolOutcome {
    std::optional<chats::Attachment> attachment;  // a picture sent with the result
    std::string text;                             // what the model reads
    Json meta = Json::object();                   // for the chat and the front end (keys sorted)
    bool is_error = false;

    static ToolOutcome ok(std::string text, Json meta = Json::object())
    {
        ToolOutcome outcome;
        outcome.text = std::move(text);
        outcome.meta = std::move(meta);
        return outcome;
    }
    static ToolOutcome error(std::string text, Json meta = Json::object())
    {
        ToolOutcome outcome = ok(std::move(text), std::move(meta));
        outcome.is_error = true;
        return outcome;
    }
};

}  // namespace kavra::agent
