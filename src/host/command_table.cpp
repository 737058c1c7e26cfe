/*
 * Answers look-ups by command name from two constant tables, one giving how a command runs and the
 * other which of its arguments name files or folders. Both are searched by binary search, so each
 * new row has to go in at its sorted place. The tables are independent: path_arguments does not
 * check that a command exists, and command_kind knows nothing of paths, so a command that takes a
 * path needs a row in both. Nothing here changes at run time, so the functions can be called in
 * any order and from any thread.
 */
#include "host/command_table.hpp"

#include <algorithm>
#include <array>

namespace kavra::host {

namespace {

// Sorted by name for the binary search below.
constexpr std::array<CommandInfo, 125> commands{{
    {"agent_reply", CommandKind::sync},
    {"agent_runs", CommandKind::sync},
    {"agent_set_mode", CommandKind::sync},
    {"agent_start", CommandKind::async},
    {"agent_steer", CommandKind::sync},
    {"agent_stop", CommandKind::sync},
    {"agent_undo", CommandKind::async},
    {"agents_list", CommandKind::sync},
    {"api", CommandKind::reply},
    {"api_events", CommandKind::async},
    {"api_events_close", CommandKind::sync},
    {"app_info", CommandKind::sync},
    {"app_prefs", CommandKind::sync},
    {"auth_cancel", CommandKind::sync},
    {"auth_login", CommandKind::reply},
    {"auth_logout", CommandKind::async},
    {"auth_status", CommandKind::async},
    {"automation_delete", CommandKind::async},
    {"automation_run_now", CommandKind::async},
    {"automation_save", CommandKind::async},
    {"automation_toggle", CommandKind::async},
    {"automations_list", CommandKind::async},
    {"capture_screen", CommandKind::reply},
    {"chat_title", CommandKind::reply},
    {"check_updates", CommandKind::reply},
    {"claude_link", CommandKind::async},
    {"claude_link_status", CommandKind::async},
    {"commands_list", CommandKind::sync},
    {"computer_request", CommandKind::sync},
    {"computer_status", CommandKind::sync},
    {"docker_containers", CommandKind::async},
    {"editors_list", CommandKind::async},
    {"extension_create", CommandKind::sync},
    {"extension_dir", CommandKind::sync},
    {"fs_find", CommandKind::async},
    {"fs_grep", CommandKind::async},
    {"fs_list", CommandKind::async},
    {"fs_open", CommandKind::async},
    {"fs_read", CommandKind::async},
    {"fs_reveal", CommandKind::async},
    {"git_branches", CommandKind::async},
    {"git_commit", CommandKind::async},
    {"git_diff", CommandKind::async},
    {"git_files", CommandKind::async},
    {"git_log", CommandKind::async},
    {"git_message", CommandKind::async},
    {"git_push", CommandKind::async},
    {"git_show", CommandKind::async},
    {"git_status", CommandKind::async},
    {"git_switch", CommandKind::async},
    {"hooks_file", CommandKind::sync},
    {"hooks_list", CommandKind::sync},
    {"hooks_project", CommandKind::async},
    {"hooks_trust", CommandKind::async},
    {"import_apply", CommandKind::async},
    {"import_scan", CommandKind::async},
    {"llm_cancel", CommandKind::sync},
    {"llm_chat", CommandKind::async},
    {"local_attachment_from_path", CommandKind::async},
    {"local_attachment_from_site", CommandKind::async},
    {"local_attachment_save", CommandKind::async},
    {"local_chat_delete", CommandKind::async},
    {"local_chat_get", CommandKind::async},
    {"local_chat_save", CommandKind::async},
    {"local_chats_list", CommandKind::async},
    {"local_usage", CommandKind::async},
    {"mcp_list", CommandKind::async},
    {"mcp_project", CommandKind::async},
    {"mcp_remove", CommandKind::async},
    {"mcp_restart", CommandKind::async},
    {"mcp_save", CommandKind::async},
    {"mcp_toggle", CommandKind::async},
    {"mcp_trust", CommandKind::async},
    {"memory_delete_note", CommandKind::async},
    {"memory_get", CommandKind::async},
    {"memory_save_note", CommandKind::async},
    {"memory_set_about", CommandKind::async},
    {"notify", CommandKind::sync},
    {"open_data_dir", CommandKind::sync},
    {"open_external", CommandKind::async},
    {"open_file", CommandKind::reply},
    {"open_in", CommandKind::async},
    {"open_in_main", CommandKind::sync},
    {"open_link", CommandKind::async},
    {"open_site", CommandKind::async},
    {"pick_files", CommandKind::reply},
    {"pick_folder", CommandKind::reply},
    {"plugin_install", CommandKind::async},
    {"plugin_preview", CommandKind::async},
    {"plugin_remove", CommandKind::async},
    {"plugin_toggle", CommandKind::async},
    {"plugins_list", CommandKind::async},
    {"provider_delete", CommandKind::async},
    {"provider_models", CommandKind::reply},
    {"provider_save", CommandKind::async},
    {"providers_list", CommandKind::async},
    {"quick_hide", CommandKind::sync},
    {"quick_resize", CommandKind::sync},
    {"quick_toggle", CommandKind::sync},
    {"remote_check", CommandKind::async},
    {"save_file", CommandKind::reply},
    {"save_text", CommandKind::reply},
    {"set_autostart", CommandKind::sync},
    {"set_shortcut", CommandKind::sync},
    {"settings_get", CommandKind::async},
    {"settings_set", CommandKind::async},
    {"skills_list", CommandKind::sync},
    {"ssh_hosts", CommandKind::async},
    {"telegram_link", CommandKind::async},
    {"telegram_set_token", CommandKind::async},
    {"telegram_status", CommandKind::async},
    {"telegram_unlink", CommandKind::async},
    {"telegram_update", CommandKind::async},
    {"term_ack", CommandKind::sync},
    {"term_close", CommandKind::sync},
    {"term_open", CommandKind::sync},
    {"term_resize", CommandKind::sync},
    {"term_write", CommandKind::sync},
    {"test_log", CommandKind::sync},
    {"ui_ready", CommandKind::sync},
    {"update_install", CommandKind::sync},
    {"update_status", CommandKind::sync},
    {"upload_data", CommandKind::async},
    {"upload_files", CommandKind::async},
    {"wsl_distros", CommandKind::async},
}};

// One row of the path table. The keys are the argument names as they stand in the call's JSON, and
// a row has room for three; a command with more needs a larger array.
struct PathArguments {
    std::string_view command;
    std::array<std::string_view, 3> keys;
    // How many keys are in use. It is written by hand and must match the row: "git_diff" fills two
    // of the three slots and says 2, which leaves the empty third one out of the result. A smaller
    // number would hide a path argument from callers.
    std::size_t count;
};

// Sorted by command for the binary search below.
constexpr std::array<PathArguments, 33> path_argument_table{{
    {"agents_list", {"cwd"}, 1},
    {"commands_list", {"cwd"}, 1},
    {"fs_find", {"root"}, 1},
    {"fs_grep", {"root"}, 1},
    {"fs_list", {"path"}, 1},
    {"fs_open", {"path"}, 1},
    {"fs_read", {"path"}, 1},
    {"fs_reveal", {"path"}, 1},
    {"git_branches", {"repo"}, 1},
    {"git_commit", {"repo"}, 1},
    {"git_diff", {"repo", "path"}, 2},
    {"git_files", {"repo", "paths", "untracked"}, 3},
    {"git_log", {"repo"}, 1},
    {"git_message", {"repo"}, 1},
    {"git_push", {"repo"}, 1},
    {"git_show", {"repo"}, 1},
    {"git_status", {"root"}, 1},
    {"git_switch", {"repo"}, 1},
    {"hooks_project", {"cwd"}, 1},
    {"hooks_trust", {"cwd"}, 1},
    {"local_attachment_from_path", {"path"}, 1},
    {"mcp_list", {"cwd"}, 1},
    {"mcp_project", {"cwd"}, 1},
    {"mcp_trust", {"cwd"}, 1},
    {"open_in", {"path"}, 1},
    {"open_in_main", {"path"}, 1},
    {"open_link", {"href", "cwd"}, 2},
    {"plugin_install", {"source", "path", "cwd"}, 3},
    {"plugin_preview", {"source"}, 1},
    {"remote_check", {"target", "path"}, 2},
    {"skills_list", {"cwd"}, 1},
    {"term_open", {"cwd"}, 1},
    {"upload_files", {"paths"}, 1},
}};
// Stops the build when a row is out of order, as the binary search could then miss commands that
// are present. It also catches an array size larger than the number of rows: with 34 for 33 rows,
// the last entry would have an empty command, which sorts before "upload_files". Equal neighbours
// pass, and a look-up would then find only the first of them.
static_assert(std::is_sorted(path_argument_table.begin(), path_argument_table.end(),
                             [](const PathArguments& a, const PathArguments& b) { return a.command < b.command; }));

}  // namespace

// The span views the static table itself, in name order, so it costs no copy and stays valid for
// the whole run.
std::span<const CommandInfo> command_table()
{
    return commands;
}

std::optional<CommandKind> command_kind(std::string_view name)
{
    // Finds the first entry whose name is not less than the one asked for, in at most seven
    // comparisons for 125 entries. Names compare by byte, so "_" sorts before lower-case letters:
    // "agent_undo" comes before "agents_list", and "set_shortcut" before "settings_get". A new
    // entry has to follow the same order.
    auto it = std::lower_bound(commands.begin(), commands.end(), name,
                               [](const CommandInfo& info, std::string_view n) { return info.name < n; });
    // The search gives a position even for an unknown name, so the name has to be compared again.
    // "api_event" lands on "api_events" and is refused, and a name after "wsl_distros" gives the
    // end, which must be ruled out before it is read.
    if (it == commands.end() || it->name != name)
        return std::nullopt;
    return it->kind;
}

// An empty result means only that the path table has no row for the command; an unknown command
// gives the same. Use command_kind to tell whether a command exists.
std::span<const std::string_view> path_arguments(std::string_view command)
{
    auto it = std::lower_bound(path_argument_table.begin(), path_argument_table.end(), command,
                               [](const PathArguments& entry, std::string_view n) { return entry.command < n; });
    // "api" has no row and lands on "commands_list", the next one in order; without the name test
    // it would be given that command's "cwd".
    if (it == path_argument_table.end() || it->command != command)
        return {};
    // Only the first count keys are shown, so "git_files" gives "repo", "paths" and "untracked",
    // while "fs_read" gives just "path". The span points into the static table, so callers may
    // keep it.
    return std::span<const std::string_view>(it->keys.data(), it->count);
}

}  // namespace kavra::host
