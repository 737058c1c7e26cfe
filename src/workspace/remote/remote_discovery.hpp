#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace/remote/remote_command.hpp"
#include "workspace/remote/remote_runner.hpp"

// The suggestions of the remote-folder dialog (ssh host aliases, running containers, WSL
// distributions) and the check of a picked target and folder. The suggestions never fail:
// every problem gives an empty list.
namespace kavra::workspace {

// The host aliases of an ssh configuration text, in file order without repeats: the
// arguments of every "Host" line (keyword in any case; "=" with blanks around it is one
// separator), patterns and negations ("*", "?", "!") left out. Includes are not followed.
std::vector<std::string> ssh_host_aliases(std::string_view config);

// The aliases of the user's ~/.ssh/config, the home being $HOME, else $USERPROFILE; empty
// without either or without a readable file. Blocks: call it on the blocking pool.
std::vector<std::string> read_ssh_hosts();

// The container names of `docker ps --format {{.Names}}` output: trimmed, blank lines skipped.
std::vector<std::string> docker_names(std::string_view stdout_bytes);

// The distributions of `wsl.exe -l -q` output (UTF-16LE or UTF-8): each line trimmed of white
// space and then of NULs; blank lines and Docker Desktop's own ("docker-desktop…") skipped.
std::vector<std::string> wsl_distro_names(std::string_view stdout_bytes);

// Runs `docker ps` / `wsl.exe -l -q` from `tools` and reads the names; after `limit` the
// program is killed. A start failure, the time limit or a non-zero exit gives an empty list.
// WSL exists only on Windows: elsewhere no distribution is offered and nothing is started.
boost::asio::awaitable<std::vector<std::string>> list_docker_containers(RemoteTools tools,
                                                                        std::chrono::milliseconds limit);
boost::asio::awaitable<std::vector<std::string>> list_wsl_distros(RemoteTools tools, std::chrono::milliseconds limit);

// The target text of the dialog read by the parser of `kind` ("wsl", "docker", anything else
// ssh); the kind's Russian refusal, naming the text as received, when it is not a target.
Result<RemoteTarget> parse_dialog_target(std::optional<std::string> kind, std::string_view text);

// The answer of remote_check: {"url", "probe": {"path", "home", "system", "git", "rg"}}, in
// that order.
OrderedJson remote_info(const RemoteTarget& target, const RemoteFolderFacts& facts);

// remote_check: the target parsed by kind, the path trimmed ("" is "~"), the folder probed
// through `runner` within `limit`; its answer or the first failure's text.
boost::asio::awaitable<Result<OrderedJson>> remote_check(RemoteRunner& runner, std::optional<std::string> kind,
                                                         std::string target, std::string path,
                                                         std::chrono::milliseconds limit);

}  // namespace kavra::workspace
