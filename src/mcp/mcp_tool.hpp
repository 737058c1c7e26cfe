#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kavra::mcp {

// One tool of one MCP server, as its tools/list gave it.
struct McpTool {
    std::string server;
    std::string name;
    std::string description;  // empty when the server gave none or no string
    Json input_schema = Json{{"type", "object"}};  // the server's value, any JSON, when given
    bool read_only = false;   // the server's "annotations.readOnlyHint" when it is true
};

// Every character other than an ASCII letter, digit or "-" becomes one "_" (a character
// outside ASCII too, however many bytes it takes).
std::string sanitize_name_chars(std::string_view text);

}  // namespace kavra::mcp
