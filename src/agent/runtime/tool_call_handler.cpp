/*
 * Wraps handle_tool_call in the function type the agent loop calls.
 */
#include "agent/runtime/tool_call_handler.hpp"

#include "agent/runtime/handle_tool_call.hpp"

namespace kavra::agent {

ToolCallHandler production_tool_call_handler()
{
    return handle_tool_call;
}

}  // namespace kavra::agent
