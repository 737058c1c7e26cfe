#include "app/commands.hpp"

#include "agent/runtime/run_commands.hpp"
#include "agent/runtime/undo.hpp"
#include "agent/tools/files/file_tool_arms.hpp"
#include "app/dispatcher.hpp"
#include "chats/commands.hpp"
#include "ext/extension_commands.hpp"
#include "llm/chat_command.hpp"

namespace kavra::app {

void register_commands(Dispatcher& dispatcher)
{
    register_shell_commands(dispatcher);
    chats::register_chat_commands(dispatcher);
    register_settings_commands(dispatcher);
    register_provider_commands(dispatcher);
    llm::register_model_commands(dispatcher);
    agent::register_agent_commands(dispatcher);
    agent::register_undo_command(dispatcher);
    agent::register_file_tool_arms();
    ext::register_extension_commands(dispatcher);
}

}  // namespace kavra::app
