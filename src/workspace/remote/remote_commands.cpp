/*
 * Answers the remote-folder dialog's calls by joining the host's Call and App to the discovery
 * functions. The three list handlers reply with a JSON array of names, which is empty when nothing
 * could be read, while remote_check_command hands errors back to the caller. Tools and time limits
 * are taken from the app on each call.
 */
#include "workspace/remote/remote_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/runtime.hpp"
#include "workspace/remote/remote_discovery.hpp"
#include "workspace/remote/remote_run.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::workspace {

namespace {

using host::Call;

RemoteTools dialog_tools(host::App& app)
{
    auto ssh = app.try_state<Ssh>();
    return ssh ? ssh->tools() : locate_remote_tools();
}

Json names_json(const std::vector<std::string>& names)
{
    Json list = Json::array();
    for (const auto& name : names)
        list.push_back(name);
    return list;
}

boost::asio::awaitable<Result<Json>> ssh_hosts(Call& call)
{
    // The configuration is read with blocking file calls, so the work goes through run_blocking
    // instead of holding up the coroutine's thread.
    auto read = [] { return read_ssh_hosts(); };
    std::vector<std::string> hosts;
    try {
        hosts = co_await run_blocking(call.app().runtime(), read);
    } catch (const std::exception&) {
        // The list is only a suggestion: a failed background read offers none.
    }
    co_return names_json(hosts);
}

boost::asio::awaitable<Result<Json>> docker_containers(Call& call)
{
    // Built in a statement of its own, so the temporary RemoteTools is not created inside the
    // co_await expression (see the g++ 12 note in run_process).
    auto listing = list_docker_containers(dialog_tools(call.app()), call.app().timing().remote_list_limit);
    auto names = co_await std::move(listing);
    co_return names_json(names);
}

boost::asio::awaitable<Result<Json>> wsl_distros(Call& call)
{
    auto listing = list_wsl_distros(dialog_tools(call.app()), call.app().timing().remote_list_limit);
    auto names = co_await std::move(listing);
    co_return names_json(names);
}

boost::asio::awaitable<Result<Json>> remote_check_command(Call& call, RemoteRunnerLookup lookup)
{
    auto kind = call.optional_arg<std::string>("kind");
    if (!kind)
        co_return std::move(kind).error();
    auto target = call.arg<std::string>("target");
    if (!target)
        co_return std::move(target).error();
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    // Calling an empty std::function would throw, hence the test; an empty lookup and one that
    // returns null both lead to the runner made below. The local shared_ptr keeps the runner alive
    // while remote_check, which holds only a reference, is suspended.
    std::shared_ptr<RemoteRunner> runner = lookup ? lookup(call.app()) : nullptr;
    if (!runner)
        runner = std::make_shared<ToolsRemoteRunner>(dialog_tools(call.app()), call.app().timing().remote_probe_limit);
    auto checking = remote_check(*runner, std::move(*kind), std::move(*target), std::move(*path),
                                 call.app().timing().remote_probe_limit);
    auto info = co_await std::move(checking);
    if (!info)
        co_return std::move(info).error();
    co_return host::ordered_result(*info);
}

}  // namespace

void register_remote_commands(host::Dispatcher& dispatcher, RemoteRunnerLookup remote)
{
    dispatcher.add_async("ssh_hosts", ssh_hosts);
    dispatcher.add_async("docker_containers", docker_containers);
    dispatcher.add_async("wsl_distros", wsl_distros);
    // The lambda is no coroutine itself: `remote` is copied into the parameter of
    // remote_check_command, so the running coroutine owns its lookup and does not depend on the
    // lambda's capture.
    dispatcher.add_async("remote_check", [remote = std::move(remote)](Call& call) {
        return remote_check_command(call, remote);
    });
}

}  // namespace kavra::workspace
