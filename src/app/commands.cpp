#include "app/commands.hpp"

#include "agent/agent.hpp"
#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/run_commands.hpp"
#include "agent/runtime/undo.hpp"
#include "agent/tools/files/file_tool_arms.hpp"
#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "background/automations_commands.hpp"
#include "background/telegram_commands.hpp"
#include "chats/attachment_commands.hpp"
#include "chats/commands.hpp"
#include "chats/titles.hpp"
#include "chats/usage.hpp"
#include "computer/commands.hpp"
#include "ext/extension_commands.hpp"
#include "ext/import/commands.hpp"
#include "ext/memory/commands.hpp"
#include "llm/chat_command.hpp"
#include "llm/provider_commands.hpp"
#include "mcp/commands.hpp"
#include "site/site_commands.hpp"
#include "workspace/files/commands.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/remote/remote_commands.hpp"
#include "workspace/terminal/terminal_commands.hpp"

namespace kavra::app {

using host::App;
using host::Dispatcher;

namespace {

// The remote runner of the agent's services: the one every remote command of the app uses.
std::shared_ptr<workspace::RemoteRunner> agent_remote_runner(App& app)
{
    auto agent = app.try_state<agent::Agent>();
    auto services = agent ? agent->services() : nullptr;
    return services ? services->remote : nullptr;
}

// A document's text from the agent's documents service, for the file viewer.
boost::asio::awaitable<std::optional<workspace::files::ExtractedText>> agent_document_text(App& app,
                                                                                          std::filesystem::path name,
                                                                                          std::string bytes)
{
    auto agent = app.try_state<agent::Agent>();
    auto services = agent ? agent->services() : nullptr;
    if (!services || !services->documents)
        co_return std::nullopt;
    co_return co_await services->documents->extract_text(std::move(name), std::move(bytes));
}

}  // namespace

void register_commands(Dispatcher& dispatcher)
{
    register_shell_commands(dispatcher);
    chats::register_chat_commands(dispatcher);
    chats::register_attachment_commands(dispatcher, agent_remote_runner);
    chats::register_usage_command(dispatcher);
    chats::register_title_command(dispatcher);
    register_settings_commands(dispatcher);
    llm::register_provider_commands(dispatcher);
    llm::register_model_commands(dispatcher);
    agent::register_agent_commands(dispatcher);
    agent::register_undo_command(dispatcher);
    ext::register_memory_commands(dispatcher);
    agent::register_file_tool_arms();
    ext::register_extension_commands(dispatcher);
    ext::register_import_commands(dispatcher);
    workspace::register_remote_commands(dispatcher, agent_remote_runner);
    workspace::register_git_commands(dispatcher);
    background::register_automation_commands(dispatcher);
    workspace::register_terminal_commands(dispatcher);
    mcp::register_mcp_commands(dispatcher);
    workspace::files::register_files_commands(dispatcher, agent_document_text);
    background::register_telegram_commands(dispatcher);
    site::register_site_commands(dispatcher);
    computer::register_computer_commands(dispatcher);
}

}  // namespace kavra::app
