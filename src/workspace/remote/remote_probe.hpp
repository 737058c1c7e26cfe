#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "workspace/remote/remote_runner.hpp"
#include "workspace/remote/remote_target.hpp"

// The short remote script that checks a remote folder and reports its facts: the folder as
// the far shell sees it, the far home, the system and whether git and rg are there.
namespace kavra::workspace {

// The word for a kind in messages about its targets: "сервер", "контейнер", "WSL".
std::string_view remote_kind_word(RemoteKind kind);

// The script for the folder text `path` (which may begin with "~": it goes through `sh_path`).
std::string remote_probe_command(std::string_view path);

// The facts from the script's answer. The runner has already dropped what the far shell printed
// before its start marker, so the first five lines are the script's own. Fails with
// "{kind word} {address}: нет папки {path}" (`path` as the caller gave it) or, for an answer
// of fewer than five lines, "{kind word} {address} ответил непонятно: {output}".
Result<RemoteFolderFacts> read_probe_answer(const RemoteTarget& target, std::string_view path,
                                            const RemoteOutput& output);

// Runs the script for `path` on `target` through `runner`, within `limit`. Failures of the
// runner (start, time-out, an explained connection failure) come back as they are.
boost::asio::awaitable<Result<RemoteFolderFacts>> probe_remote_folder(RemoteRunner& runner, RemoteTarget target,
                                                                      std::string path,
                                                                      std::chrono::milliseconds limit);

}  // namespace kavra::workspace
