#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "workspace/git/git_run.hpp"

namespace kavra::host {
class App;
}

// A commit message written by a language model from the repository's diff.
namespace kavra::workspace {

// The instruction sent with every commit-message request.
extern const std::string_view commit_message_system_text;

// The diff to describe: the staged changes, else the unstaged ones of tracked files, cut to
// its first 60,000 characters; "нет изменений для коммита" when both are empty. Blocks.
Result<std::string> commit_diff_blocking(const std::string& repo, const GitRunLimits& limits);

// The reply text with white space and backticks taken off both ends.
std::string clean_commit_message(std::string_view reply);

// Takes the diff on the blocking pool and asks the provider's model, in one call, for the
// message; answers the cleaned reply, else the call's last error, else "модель не ответила".
boost::asio::awaitable<Result<std::string>> generate_commit_message(host::App& app, std::string repo,
                                                                    std::string provider_id, std::string model);

}  // namespace kavra::workspace
