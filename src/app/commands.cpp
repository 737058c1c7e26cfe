/*
 * Gathers the subsystems' command registrations into one call and links some of them to the
 * agent's services. Three functions here are handed over as callbacks: one finds the remote
 * runner, one turns a remote path into a readable file, one extracts a document's text. They look
 * the agent up in the app's state when called and keep nothing between calls, so a missing agent
 * shows up as an empty result, not as a failure. Remote attachment reads pass from the file
 * callback through the runner lookup to a coroutine with its own time limit.
 */
#include "app/commands.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
#include "workspace/remote/remote_runner.hpp"
#include "workspace/remote/remote_target.hpp"
#include "workspace/terminal/terminal_commands.hpp"

namespace kavra::app {

namespace {

// The remote runner of the agent's services: the one every remote command of the app uses.
std::shared_ptr<workspace::RemoteRunner> agent_remote_runner(host::App& app)
{
    // Null when there is no agent, no services or no runner in them, so callers must test the
    // result.
    auto agent = app.try_state<agent::Agent>();
    auto services = agent ? agent->services() : nullptr;
    return services ? services->remote : nullptr;
}

// A read for the attachments has a limit of its own: a hung target must not hold the call.
boost::asio::awaitable<Result<chats::RemoteLineOutput>> run_remote_line(std::shared_ptr<workspace::RemoteRunner> runner,
                                                                        workspace::RemoteTarget target,
                                                                        std::string line, std::size_t cap_bytes,
                                                                        std::chrono::milliseconds limit)
{
    // The runner and target are taken by value, so they stay in this coroutine's frame until the
    // run ends. As references they would depend on the calling lambda's captures, which may be
    // gone by then.
    auto running = runner->run_remote(target, std::move(line), std::nullopt, limit, cap_bytes);
    auto output = co_await std::move(running);
    if (!output)
        co_return std::move(output).error();
    // The exit status is handed on unjudged along with the error text; only a failed run becomes
    // an error here.
    co_return chats::RemoteLineOutput{std::move(output->stdout_bytes), std::move(output->stderr_text), output->status};
}

// A remote project's file to attach, read through the agent's remote runner.
std::optional<chats::RemoteFile> agent_remote_file(host::App& app, std::string_view path)
{
    auto remote = workspace::parse_remote_uri(path);
    if (!remote)
        return std::nullopt;
    // Without a runner `run` stays unset but the path is still returned, so nothing at all means
    // "not a remote path", while an unset `run` means "remote, but not readable now".
    chats::RemoteFile file{remote->path, {}};
    if (auto runner = agent_remote_runner(app))
        file.run = [runner, target = remote->target, limit = app.timing().remote_attachment_read_limit](
                       std::string line, std::size_t cap_bytes) {
            // The limit was copied when the file was described, so a later run does not touch the
            // app.
            return run_remote_line(runner, target, std::move(line), cap_bytes, limit);
        };
    return file;
}

// A document's text from the agent's documents service, for the file viewer.
boost::asio::awaitable<std::optional<workspace::files::ExtractedText>> agent_document_text(
    host::App& app, std::filesystem::path name, std::string bytes)
{
    auto agent = app.try_state<agent::Agent>();
    auto services = agent ? agent->services() : nullptr;
    if (!services || !services->documents)
        co_return std::nullopt;
    co_return co_await services->documents->extract_text(std::move(name), std::move(bytes));
}

}  // namespace

// HeadlessCore calls this after the first states are registered and before setup_core, which is
// why the callbacks are passed as functions and not as services already looked up.
void register_commands(host::Dispatcher& dispatcher)
{
    register_shell_commands(dispatcher);
    chats::register_chat_commands(dispatcher);
    chats::register_attachment_commands(dispatcher, agent_remote_file);
    chats::register_usage_command(dispatcher);
    chats::register_title_command(dispatcher);
    register_settings_commands(dispatcher);
    llm::register_provider_commands(dispatcher);
    llm::register_model_commands(dispatcher);
    agent::register_agent_commands(dispatcher);
    agent::register_undo_command(dispatcher);
    ext::register_memory_commands(dispatcher);
    // Takes no dispatcher, unlike its neighbours: what it registers is not tied to the one passed
    // in here.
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
