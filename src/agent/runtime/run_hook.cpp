/*
 * Runs a list of hook commands one after another in a shell and folds their results into one
 * HookOutcome. `hooks_for` picks the entries and `hook_input_json` builds the JSON that each hook
 * reads on its standard input. `run_hook` starts the processes, and `drive_hook` feeds and reads
 * one of them on that process's strand under its time limit. Exit code 0 adds the output to the
 * context, 2 blocks and ends the sequence, and other codes, timeouts and failed starts are passed
 * over. Cancellation leaves `run_hook` as an `operation_aborted` exception.
 */
#include "agent/runtime/run_hook.hpp"

#include "agent/tools/paths.hpp"
#include "agent/tools/shell/clip_output.hpp"
#include "agent/tools/shell/shell_command.hpp"
#include "agent/tools/shell/shell_process.hpp"
#include "core/output_decoder.hpp"
#include "core/text.hpp"
#include "ext/hooks/streaming_clip.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <unistd.h>

namespace kavra::agent {

namespace asio = boost::asio;
using ext::HookEntry;
using ext::HookOutcome;
using ext::StreamingClip;
using shell::ShellProcess;

namespace {

// Applied to each pipe separately, so a long standard output takes no room from the error text.
constexpr std::size_t hook_output_limit_chars = 10000;

// Filled only when the process exited; the other endings carry the defaults, with -1 as the code.
struct HookExit {
    int code = -1;
    std::string out;
    std::string err;
};

// `failed` means the time limit passed, and the next hook still runs; `cancelled` ends the whole
// sequence.
enum class HookEnd { exited, failed, cancelled };

// The hook's own coroutine, on its process's strand: feeds the input while reading both pipes,
// kills the tree at the limit or on cancel, and drains within the bound after the exit.
asio::awaitable<std::pair<HookEnd, HookExit>> drive_hook(std::shared_ptr<ShellProcess> process, std::string input,
                                                         std::chrono::seconds limit, Timing timing)
{
    // Without this, a cancelled coroutine throws at its next await and would skip the kill and the
    // closing below. With it, the stop arrives as an event from `next`.
    co_await asio::this_coro::throw_if_cancelled(false);
    using Clock = ShellProcess::Clock;
    // Fixed once, so output does not extend it: with a limit of 60 seconds, a hook that prints
    // every second still ends at 60.
    const auto deadline = Clock::now() + limit;

    // Shared because the detached writer may outlast this function, and either side may be the
    // first to close the descriptor.
    auto writer = std::make_shared<asio::posix::stream_descriptor>(process->strand(), process->child().release_stdin());
    // A hook that never reads its input fills the pipe; the write then waits until the hook
    // ends, and the limit (running from the start) still applies.
    asio::co_spawn(
        process->strand(),
        [writer, input = std::move(input)]() -> asio::awaitable<void> {
            // An error is dropped on purpose: a hook may exit or close its input without reading
            // it, and its exit code still counts.
            auto [ec, n] = co_await asio::async_write(*writer, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)n;
            // Closing gives the hook its end of input; one that reads to the end, such as `cat`,
            // would otherwise wait until the limit.
            boost::system::error_code ignored;
            writer->close(ignored);
        },
        asio::detached);
    auto close_input = [&writer] {
        boost::system::error_code ignored;
        writer->close(ignored);
    };

    // One decoder per pipe, because chunks of both pipes interleave and a character may be split:
    // the bytes C3 and A9 of "é" can arrive with an error chunk between them.
    OutputDecoder out_decoder;
    OutputDecoder err_decoder;
    StreamingClip out(hook_output_limit_chars);
    StreamingClip err(hook_output_limit_chars);
    auto take = [&](std::string_view chunk, ShellProcess::Pipe pipe) {
        if (pipe == ShellProcess::Pipe::err)
            err.push(decode_output_chunk(err_decoder, chunk));
        else
            out.push(decode_output_chunk(out_decoder, chunk));
    };

    HookExit result;
    for (;;) {
        auto next = co_await process->next(deadline);
        if (next.event == ShellProcess::Event::chunk) {
            take(next.chunk, next.pipe);
            continue;
        }
        if (next.event == ShellProcess::Event::exited) {
            // The exit can be seen before the pipes are empty, so the remaining output is drained
            // below.
            result.code = process->reap();
            break;
        }
        // The limit or the run's stop: the whole group goes.
        process::kill_process_tree(*process->child().slot());
        // Ends a write still waiting on a full pipe, so the detached writer finishes and lets go
        // of the descriptor.
        close_input();
        process->close_output();
        std::pair<HookEnd, HookExit> ended{
            next.event == ShellProcess::Event::deadline ? HookEnd::failed : HookEnd::cancelled, HookExit{}};
        co_return ended;
    }
    close_input();
    // A background child of the hook can inherit the pipes and keep them open after the exit, so
    // the draining needs an end of its own.
    const auto until = Clock::now() + timing.shell_drain_bound;
    for (;;) {
        ShellProcess::Pipe pipe = ShellProcess::Pipe::out;
        std::optional<std::string> chunk = co_await process->drain_next(timing.shell_drain_gap, until, &pipe);
        if (!chunk)
            break;
        take(*chunk, pipe);
    }
    process->close_output();
    // Bytes held back as an incomplete sequence at the very end are invalid.
    out.push(text::to_valid_utf8(out_decoder.held));
    err.push(text::to_valid_utf8(err_decoder.held));
    result.out = out.text();
    result.err = err.text();
    std::pair<HookEnd, HookExit> ended{HookEnd::exited, std::move(result)};
    co_return ended;
}

}  // namespace

// Keeps the order of `hooks`, which is also the order they run in, so an earlier hook can block
// before a later one starts.
std::vector<HookEntry> hooks_for(const std::vector<HookEntry>& hooks, std::string_view event,
                                 std::optional<std::string_view> tool)
{
    std::vector<HookEntry> selected;
    for (const HookEntry& entry : hooks)
        if (entry.event == event && entry.fits(tool))
            selected.push_back(entry);
    return selected;
}

// The members are written last and win over the three standard keys: a member "cwd" replaces the
// given one. Anything but an object, such as null, adds nothing.
Json hook_input_json(std::string_view event, std::string_view session_id, std::string_view cwd, const Json& members)
{
    Json input{{"cwd", cwd}, {"hook_event_name", event}, {"session_id", session_id}};
    if (members.is_object())
        for (const auto& [key, value] : members.items())
            input[key] = value;
    return input;
}

// The error-code form makes an unreadable or deleted folder count as no folder instead of
// throwing.
std::filesystem::path hook_working_folder(const std::filesystem::path& folder)
{
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_directory(folder, ec))
        return folder;
    return agent::user_home_dir();
}

// The parameters are taken by value so that they live in the coroutine across its awaits.
asio::awaitable<HookOutcome> run_hook(std::vector<HookEntry> entries, Json input, std::filesystem::path folder,
                                      Timing timing)
{
    // A hook that exits without reading its input must not take the program down with SIGPIPE.
    static const bool sigpipe_ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;

    HookOutcome outcome;
    if (entries.empty())
        co_return outcome;
    const std::filesystem::path cwd = hook_working_folder(folder);
    const std::string input_text = dump_compact(input);
    const auto& programs = agent::shell::shell_programs();
    const bool have_bash = ::access(programs.bash.c_str(), X_OK) == 0;
    auto executor = co_await asio::this_coro::executor;

    for (const HookEntry& entry : entries) {
        process::ProcessSpec spec;
        spec.program = have_bash ? programs.bash : programs.sh;
        // Bash accepts its long options only before the single-letter ones, so these must precede
        // "-c". They keep startup files from changing how the hook behaves.
        if (have_bash)
            spec.args = {"--noprofile", "--norc"};
        spec.args.push_back("-c");
        spec.args.push_back(entry.command);
        spec.cwd = cwd;
        spec.env = entry.env;
        // Both variables carry the folder really used, which is the home folder after a fallback.
        spec.env.emplace_back("KAVRA_PROJECT_DIR", cwd.string());
        spec.env.emplace_back("CLAUDE_PROJECT_DIR", cwd.string());
        spec.input = process::Input::pipe;
        auto started = ShellProcess::start(executor, spec);
        if (!started)
            continue;
        std::shared_ptr<ShellProcess> process = std::move(*started);
        auto op = asio::co_spawn(process->strand(),
                                 drive_hook(process, input_text, std::chrono::seconds(entry.timeout_s), timing),
                                 asio::as_tuple(asio::use_awaitable));
        auto [failure, ended] = co_await std::move(op);
        // An exception inside `drive_hook` arrives here as `failure` and ends the sequence the
        // same way as a cancel.
        if (failure || ended.first == HookEnd::cancelled)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (ended.first != HookEnd::exited)
            continue;
        HookExit& exit = ended.second;
        if (exit.code == 0) {
            const std::string_view said = text::trim(exit.out);
            if (!said.empty()) {
                // Each hook's trimmed output ends with one newline: outputs "a" and " b\n" give
                // "a\nb\n".
                outcome.context.append(said);
                outcome.context += '\n';
            }
            continue;
        }
        if (exit.code == 2) {
            const std::string_view reason = text::trim(exit.err);
            // Without error text the reason names the command instead. Context gathered from
            // earlier hooks stays in the outcome, and the remaining hooks do not run.
            outcome.block = reason.empty() ? "хук «" + entry.command + "» запретил" : std::string(reason);
            co_return outcome;
        }
    }
    co_return outcome;
}

}  // namespace kavra::agent
