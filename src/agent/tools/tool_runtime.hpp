#pragma once

namespace kavra {
class Runtime;
}

namespace kavra::agent {

struct ToolCallContext;

// The runtime whose blocking pool a tool call's blocking work (walks, picture decoding, name
// look-ups) uses: the loop's, else the one behind the run's local files; none when neither
// is there (a handler driven outside a loop with remote or no files).
Runtime* tool_runtime(const ToolCallContext& context);

}  // namespace kavra::agent
