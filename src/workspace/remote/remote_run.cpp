#include "workspace/remote/remote_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>

#include "core/blocking_capture.hpp"
#include "core/captured_run.hpp"
#include "core/child_process.hpp"
#include "core/child_process_record.hpp"
#include "core/text.hpp"
#include "workspace/remote/far_side_kill.hpp"
#include "workspace/remote/remote_errors.hpp"
#include "workspace/remote/remote_probe.hpp"
#include "workspace/remote/ssh_control.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::workspace {

namespace {

constexpr std::size_t start_text_window = std::size_t{64} * 1024;
// The most the start text (a login's banner and the marker line) can take of stdout.
constexpr std::size_t start_text_allowance = start_text_window;

std::string decode_utf16le(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const auto unit_at = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]))
            | (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = unit_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        text::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
    }
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::size_t start = 0;
    while (out.compare(start, bom.size(), bom) == 0)
        start += bom.size();
    return out.substr(start);
}

// What the tool gave back, as the caller sees it, or the explained failure of the tool.
Result<RemoteOutput> remote_result(const RemoteTarget& target, process::CapturedOutput captured, std::size_t cap)
{
    RemoteOutput output;
    output.stdout_bytes = drop_start_text(std::move(captured.stdout_bytes));
    if (output.stdout_bytes.size() > cap)
        return remote_over_cap_error(target, cap);
    if (captured.stderr_bytes.size() > remote_stderr_keep_bytes)
        captured.stderr_bytes.resize(remote_stderr_keep_bytes);
    output.stderr_text = text::to_valid_utf8(captured.stderr_bytes);
    output.status = captured.status;
    remote_failure_text(target.kind, output);
    if (looks_like_docker_failure(target.kind, output))
        return Error(explain_remote_error(target, output.stderr_text));
    return output;
}

}  // namespace

std::string with_start_marker(std::string_view command)
{
    std::string text = "printf '%s\\n' ";
    text += remote_start_marker;
    text += '\n';
    text += command;
    return text;
}

std::optional<std::size_t> start_text_length(std::string_view stdout_bytes)
{
    std::string line(remote_start_marker);
    line += '\n';
    const std::string_view window = stdout_bytes.substr(0, start_text_window);
    std::size_t at = window.find(line);
    // The marker is a line of its own: text before it on the same line is not the marker.
    while (at != std::string_view::npos && at > 0 && window[at - 1] != '\n')
        at = window.find(line, at + 1);
    if (at != std::string_view::npos && at + line.size() <= start_text_window)
        return at + line.size();
    // The marker may still be on its way while the window is not full.
    if (stdout_bytes.size() < start_text_window)
        return std::nullopt;
    return 0;
}

std::string drop_start_text(std::string stdout_bytes)
{
    stdout_bytes.erase(0, start_text_length(stdout_bytes).value_or(0));
    return stdout_bytes;
}

std::string decode_process_output(std::string_view bytes)
{
    if (bytes.size() >= 2 && bytes.size() % 2 == 0) {
        std::size_t low_high_bytes = 0;
        for (std::size_t i = 1; i < bytes.size(); i += 2)
            if (static_cast<unsigned char>(bytes[i]) < 5)
                ++low_high_bytes;
        const bool bom = static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE;
        if (bom || low_high_bytes * 10 >= 6 * (bytes.size() / 2))
            return decode_utf16le(bytes);
    }
    return text::to_valid_utf8(bytes);
}

void remote_failure_text(RemoteKind kind, RemoteOutput& output)
{
    if (kind != RemoteKind::wsl || output.status != wsl_failure_status)
        return;
    const std::string joined =
        decode_process_output(output.stdout_bytes) + "\n" + decode_process_output(output.stderr_text);
    output.stderr_text = std::string(text::trim(joined));
}

std::string remote_start_failure_text(RemoteKind kind, std::string_view system_text)
{
    const std::string what(system_text);
    switch (kind) {
    case RemoteKind::ssh:
        return "не запустился ssh: " + what + " — нужен OpenSSH (в Debian и Ubuntu — пакет openssh-client)";
    case RemoteKind::docker:
        return "не запустился docker: " + what + " — нужен Docker (в Debian и Ubuntu — пакет docker.io)";
    case RemoteKind::wsl:
        return "не запустился wsl.exe: " + what + " — нужна Windows 10 или 11 с WSL (wsl --install)";
    }
    return "не запустился ssh: " + what;
}

std::string remote_timeout_text(const RemoteTarget& target, std::chrono::milliseconds limit)
{
    const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    const std::string address = target.address();
    switch (target.kind) {
    case RemoteKind::ssh:
        return "сервер " + address + " не ответил за " + seconds + " с";
    case RemoteKind::docker:
        return "контейнер " + address + " не ответил за " + seconds
            + " с — если Docker завис, перезапустите службу Docker (sudo systemctl restart docker)";
    case RemoteKind::wsl:
        return "WSL " + address + " не ответил за " + seconds + " с — проверьте дистрибутив командой wsl -l -v";
    }
    return "сервер " + address + " не ответил за " + seconds + " с";
}

Error remote_over_cap_error(const RemoteTarget& target, std::size_t cap_bytes)
{
    // The detail lets a caller with a cap of its own tell this failure apart and word its own text.
    return Error(ErrorCode::failed, remote_over_cap_text(target, cap_bytes), std::string(process::output_over_cap));
}

std::string remote_over_cap_text(const RemoteTarget& target, std::size_t cap_bytes)
{
    return "ответ от " + target.address() + " больше " + std::to_string(cap_bytes / (std::size_t{1024} * 1024))
        + " МБ — команда остановлена";
}

namespace {

// What the kill of a command's far side may print: nothing that matters.
constexpr std::size_t far_side_kill_keep_bytes = 64 * 1024;

// Kills the far side of the command tagged `tag` as a task of its own, so a cancelled caller
// need not wait for it (its own waits would end at once).
void kill_far_side_later(boost::asio::any_io_executor executor, RemoteTools tools, RemoteTarget target, std::string tag)
{
    auto spec = remote_async_command(tools, target, far_side_kill_text(tag));
    boost::asio::co_spawn(
        executor,
        [spec = std::move(spec)]() mutable -> boost::asio::awaitable<void> {
            auto run = process::run_captured(std::move(spec), std::nullopt, Timing::defaults().remote_kill_limit,
                                             far_side_kill_keep_bytes);
            (void)co_await std::move(run);
        },
        boost::asio::detached);
}

// The far side's kill for the blocking runner. The child starts here, on the caller's thread,
// and only its wait goes to a thread of its own: the caller's answer does not wait for a target
// that may hang the kill as well, and nothing left behind reads this process's environment (or
// anything else of the caller's) after the call has returned.
void kill_far_side_blocking(const RemoteTools& tools, const RemoteTarget& target, const std::string& tag)
{
    auto wait = process::start_stop_command(remote_blocking_command(tools, target, far_side_kill_text(tag)),
                                            Timing::defaults().remote_kill_limit);
    if (!wait)
        return;
    try {
        std::thread(std::move(*wait)).detach();
    } catch (const std::system_error&) {
        (*wait)();
    }
}

// The blocking run itself; `tag` (when given) is the command's far-side tag, whose processes
// are killed after a time-out.
Result<RemoteOutput> run_remote_blocking_tagged(const RemoteTools& tools, const RemoteTarget& target,
                                                std::string_view command,
                                                std::optional<std::chrono::milliseconds> limit,
                                                std::size_t output_cap_bytes, OverCap over_cap,
                                                const std::string* tag);

}  // namespace

boost::asio::awaitable<Result<RemoteOutput>> run_remote(RemoteTools tools, RemoteTarget target, std::string command,
                                                        std::optional<std::string> input,
                                                        std::optional<std::chrono::milliseconds> limit,
                                                        std::size_t output_cap_bytes)
{
    co_await replace_hung_master_async(tools, target);
    const std::string tag = new_far_side_tag();
    auto spec = remote_async_command(tools, target, with_far_side_tag(tag, with_start_marker(command)));
    // The budget covers both streams and the start text; stdout's own cap is checked on what
    // follows the start text, once the child is done.
    auto run = process::run_captured(std::move(spec), std::move(input), limit,
                                     output_cap_bytes + start_text_allowance + remote_stderr_keep_bytes);
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<Result<process::CapturedOutput>> ended;
    try {
        ended.emplace(co_await std::move(run));
    } catch (...) {
        // A cancel that ended the wait by throwing still leaves the far side running.
        kill_far_side_later(executor, tools, target, tag);
        throw;
    }
    auto& finished = *ended;
    if (!finished && (finished.error().code == ErrorCode::timed_out || finished.error().code == ErrorCode::cancelled))
        kill_far_side_later(executor, tools, target, tag);
    if (!finished) {
        const Error& error = finished.error();
        if (error.detail == "start")
            co_return Error(remote_start_failure_text(target.kind, error.message));
        if (error.code == ErrorCode::timed_out && limit)
            co_return Error(ErrorCode::timed_out, remote_timeout_text(target, *limit));
        if (process::is_output_over_cap(error))
            co_return remote_over_cap_error(target, output_cap_bytes);
        co_return error;
    }
    co_return remote_result(target, std::move(*finished), output_cap_bytes);
}

Result<RemoteOutput> run_remote_blocking(const RemoteTarget& target, std::string_view command,
                                         std::optional<std::chrono::milliseconds> limit, std::size_t output_cap_bytes,
                                         OverCap over_cap)
{
    const RemoteTools* tools = stored_remote_tools();
    if (!tools)
        return Error("подключение к серверам не готово");
    return run_remote_blocking_with(*tools, target, command, limit, output_cap_bytes, over_cap);
}

Result<RemoteOutput> run_remote_blocking_with(const RemoteTools& tools, const RemoteTarget& target,
                                              std::string_view command, std::optional<std::chrono::milliseconds> limit,
                                              std::size_t output_cap_bytes, OverCap over_cap)
{
    const std::string tag = new_far_side_tag();
    return run_remote_blocking_tagged(tools, target, command, limit, output_cap_bytes, over_cap, &tag);
}

namespace {

Result<RemoteOutput> run_remote_blocking_tagged(const RemoteTools& tools, const RemoteTarget& target,
                                                std::string_view command,
                                                std::optional<std::chrono::milliseconds> limit,
                                                std::size_t output_cap_bytes, OverCap over_cap,
                                                const std::string* tag)
{
    const std::string word(remote_program_word(target.kind));
    const auto failed = [&](const std::string& what) { return Error("не запустился " + word + ": " + what); };
    replace_hung_master(tools, target);
    const std::string text = tag ? with_far_side_tag(*tag, with_start_marker(command)) : with_start_marker(command);
    auto started = process::ChildProcess::start(remote_blocking_command(tools, target, text));
    if (!started)
        return failed(started.error().message);
    // Destroyed on every way out: a child still running then is killed and reaped elsewhere.
    const std::unique_ptr<process::ChildProcess> child = std::move(*started);
    process::CapturedOutput captured;
    bool cut = false;
    process::BlockingCapture how;
    // One past the cap (after the start text) is enough to know it was passed.
    how.stdout_keep = output_cap_bytes + start_text_allowance + 1;
    how.stderr_keep = remote_stderr_keep_bytes;
    if (limit)
        how.deadline = std::chrono::steady_clock::now() + *limit;
    how.after_stdout = [&](process::BlockingCapture& capture, std::string& bytes) {
        if (cut)
            return process::CaptureStep::go_on;
        const auto start = start_text_length(bytes);
        if (!start || bytes.size() - *start <= output_cap_bytes)
            return process::CaptureStep::go_on;
        cut = true;
        if (over_cap == OverCap::fail)
            return process::CaptureStep::stop;
        // Once cut, nothing more is kept.
        bytes.resize(*start + output_cap_bytes);
        capture.stdout_keep = bytes.size();
        return over_cap == OverCap::stop ? process::CaptureStep::stop : process::CaptureStep::go_on;
    };
    auto ended = process::capture_blocking(*child, captured, how);
    if (!ended)
        return failed(ended.error().message);
    if (*ended == process::CaptureEnd::timed_out) {
        // The local child is killed first: its far side then sees its input end as well. The
        // kill itself carries no tag, so a target that hangs it too costs one more limit only.
        process::kill_process_tree(*child->slot());
        if (tag)
            kill_far_side_blocking(tools, target, *tag);
        return Error(ErrorCode::timed_out, remote_timeout_text(target, *limit));
    }
    if (*ended == process::CaptureEnd::stopped) {
        if (over_cap == OverCap::fail)
            return remote_over_cap_error(target, output_cap_bytes);
        // Stopped at the cap: the tree is killed, and its end is awaited so the status is real.
        process::kill_process_tree(*child->slot());
    }
    captured.status = child->reap();
    if (captured.status == -1)
        return failed("не удалось узнать, чем кончился процесс");
    auto result = remote_result(target, std::move(captured), output_cap_bytes);
    if (result)
        result->cut = cut;
    return result;
}

}  // namespace

boost::asio::awaitable<Result<RemoteOutput>> ToolsRemoteRunner::run_remote(const RemoteTarget& target,
                                                                           std::string command,
                                                                           std::optional<std::string> input,
                                                                           std::optional<std::chrono::milliseconds> limit,
                                                                           std::optional<std::size_t> output_cap_bytes)
{
    auto run = workspace::run_remote(tools_, target, std::move(command), std::move(input), limit,
                                     output_cap_bytes.value_or(default_output_cap_bytes));
    co_return co_await std::move(run);
}

boost::asio::awaitable<Result<RemoteFolderFacts>> ToolsRemoteRunner::probe_remote_folder(const RemotePath& path)
{
    auto probing = workspace::probe_remote_folder(*this, path.target, path.path, probe_limit_);
    co_return co_await std::move(probing);
}

CommandLine ToolsRemoteRunner::remote_std_command(const RemoteTarget& target, std::string_view command)
{
    return remote_command(tools_, target, command, false, false);
}

CommandLine ToolsRemoteRunner::remote_stop_command(const RemoteTarget& target, std::string_view command)
{
    RemoteTools own_connection = tools_;
    own_connection.control_dir.reset();
    return remote_command(own_connection, target, command, false, false);
}

}  // namespace kavra::workspace
