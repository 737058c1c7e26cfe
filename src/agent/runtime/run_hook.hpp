#pragma once

#include "core/json.hpp"
#include "core/timing.hpp"
#include "ext/hooks/hook_entry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Running the hooks of one event during an agent run.
namespace kavra::agent {

// The entries of `hooks` for the event, in order; with a tool name only those whose matcher
// fits it (the prompt and stop events pass none, so matchers filter tool events only).
std::vector<ext::HookEntry> hooks_for(const std::vector<ext::HookEntry>& hooks, std::string_view event,
                                 std::optional<std::string_view> tool);

// The object a hook reads on its standard input: "hook_event_name", "session_id" and "cwd",
// with the event's members written over them. Keys sort at every level when dumped.
Json hook_input_json(std::string_view event, std::string_view session_id, std::string_view cwd, const Json& members);

// The folder hooks run in: `folder` when it is an existing directory, else the user's home.
std::filesystem::path hook_working_folder(const std::filesystem::path& folder);

// Runs the entries one after another as `bash --noprofile --norc -c COMMAND` (sh -c without
// bash), each in a session of its own, in `hook_working_folder(folder)`, with the program's
// environment plus the entry's pairs plus KAVRA_PROJECT_DIR and CLAUDE_PROJECT_DIR. The input
// is written while the output is read; the entry's limit counts from the start. Exit 0 adds the
// clipped, trimmed standard output to the context; exit 2 blocks with the trimmed standard
// error (or "хук «{command}» запретил") and ends the run of entries; anything else (no start,
// time limit, other codes) contributes nothing. Output is decoded and clipped to 10,000
// characters as it streams. After an exit the pipes are drained within the shell drain bound,
// so a background child holding them cannot hold the run. Cancelling the awaiting operation
// kills the running hook's process tree and ends by an operation_aborted exception.
boost::asio::awaitable<ext::HookOutcome> run_hook(std::vector<ext::HookEntry> entries, Json input, std::filesystem::path folder,
                                             Timing timing);

}  // namespace kavra::agent
