/*
 * Finds a tool call's runtime, trying the loop's seams first and the run's local files second.
 */
#include "agent/tools/tool_runtime.hpp"

#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/tool_call_handler.hpp"
#include "agent/tools/local_files.hpp"

namespace kavra::agent {

Runtime* tool_runtime(const ToolCallContext& context)
{
    if (context.seams != nullptr && context.seams->runtime != nullptr)
        return context.seams->runtime;
    // A null `files` casts to null too, so it ends like files of another type.
    const auto* local = dynamic_cast<const LocalFiles*>(context.params.files.get());
    return local == nullptr ? nullptr : &local->runtime();
}

}  // namespace kavra::agent
