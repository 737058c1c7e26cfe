/*
 * Connects the Read, Write and Edit tools to the executor and previews changes. Write and Edit run
 * in two stages: the first checks the call and prepares the change, the second, write_tool, is
 * reached only when the first succeeded. The preview runs the same first stage and turns its
 * result into a diff instead of writing. All the arms take files, stamps and documents from the
 * run's parameters and refuse the call when files or stamps are absent.
 */
#include "agent/tools/files/file_tool_arms.hpp"

#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/file_ops.hpp"
#include "agent/tools/files/edit_diff.hpp"
#include "agent/tools/files/edit_tool.hpp"
#include "agent/tools/files/read_tool.hpp"
#include "agent/tools/files/write_tool.hpp"
#include "agent/tools/read_stamps.hpp"
#include "agent/tools/tool_runtime.hpp"

namespace kavra::agent {

namespace {

// Both pointers are needed, because the write and edit arms dereference them without another test.
bool has_files(const RunParams& params)
{
    return params.files && params.read_stamps;
}

const char* const no_files = "файлы этого запуска недоступны";

// Gives a borrowed pointer, null when the run has no services or no documents service; the run's
// parameters keep the ownership.
Documents* run_documents(const RunParams& params)
{
    return params.services ? params.services->documents.get() : nullptr;
}

boost::asio::awaitable<ToolOutcome> read_arm(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    if (!has_files(params))
        co_return ToolOutcome::error(no_files);
    // The context shares ownership of the files, stamps and documents, and its documents stay null
    // when the run has no services.
    FileToolContext files;
    files.files = params.files;
    files.stamps = params.read_stamps;
    files.can_show_pictures = params.vision || params.service;
    files.attachments_dir = params.attachments_dir;
    files.runtime = tool_runtime(context);
    if (params.services)
        files.documents = params.services->documents;
    co_return co_await read_tool(files, call.input);
}

boost::asio::awaitable<ToolOutcome> write_arm(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    if (!has_files(params))
        co_return ToolOutcome::error(no_files);
    // Preparing and writing are separate awaits, so a refusal from the first returns before
    // anything is handed to write_tool.
    auto prepared = co_await write_preflight(call.input, *params.files, *params.read_stamps, run_documents(params));
    if (!prepared)
        co_return ToolOutcome::error(prepared.error().message);
    co_return co_await write_tool(*prepared, *params.files, *params.read_stamps, run_documents(params));
}

boost::asio::awaitable<ToolOutcome> edit_arm(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    if (!has_files(params))
        co_return ToolOutcome::error(no_files);
    auto prepared = co_await edit_tool(call.input, *params.files, *params.read_stamps, run_documents(params));
    if (!prepared)
        co_return ToolOutcome::error(prepared.error().message);
    // The same second stage as for Write: an edit arrives here as a full prepared write, not as a
    // pair of strings.
    co_return co_await write_tool(*prepared, *params.files, *params.read_stamps, run_documents(params));
}

}  // namespace

void register_file_tool_arms()
{
    register_tool_arm(arm_read, read_arm);
    register_tool_arm(arm_write, write_arm);
    register_tool_arm(arm_edit, edit_arm);
}

// The outer optional tells whether the tool can be previewed at all, the inner Result whether its
// first stage accepted the call. Nothing prepared here is kept: the arm prepares the change again
// when the call runs, so its result follows the file as it is then.
boost::asio::awaitable<std::optional<Result<Json>>> file_change_preview(std::string_view tool, const Json& input,
                                                                        const FileOps& files, const ReadStamps& stamps,
                                                                        Documents* documents)
{
    std::optional<Result<PreparedWrite>> prepared;
    if (tool == arm_write)
        prepared = co_await write_preflight(input, files, stamps, documents);
    else if (tool == arm_edit)
        prepared = co_await edit_tool(input, files, stamps, documents);
    else
        co_return std::nullopt;
    // The first star opens the optional, which is filled on both branches that get here; the test
    // is then on the Result inside.
    if (!*prepared)
        co_return Result<Json>(std::move(*prepared).error());
    co_return Result<Json>(edit_diff(**prepared));
}

}  // namespace kavra::agent
