#pragma once

#include "agent/runtime/tool_outcome.hpp"
#include "agent/tools/shell/background_tasks.hpp"
#include "agent/tools/shell/foreground.hpp"
#include "agent/tools/shell/shell_command.hpp"
#include "core/json.hpp"
#include "core/timing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The Bash, TaskOutput and TaskStop tools over the shell process layer.
namespace kavra::agent::shell {

// The clock of TaskOutput's waiting; tests replace it so that no test waits for real.
class PollClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~PollClock() = default;
    virtual time_point now() const = 0;
    // Sleeps `pause`; cancellable.
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds pause) = 0;
};
// The real steady clock.
PollClock& steady_poll_clock();

// What the three tools need of their run.
struct ShellToolContext {
    boost::asio::any_io_executor executor;
    ExecTarget target;
    std::shared_ptr<BackgroundTasks> tasks;
    // Live output of this call (each piece becomes an `output` event); may be empty.
    std::function<void(const std::string&)> live;
    Timing timing;
    PollClock* clock = nullptr;  // none: the steady clock
};

// The foreground time limit: `timeout` when present and not zero, at most the cap; else the
// default.
std::chrono::milliseconds bash_time_limit(std::optional<std::uint64_t> timeout_ms, const Timing& timing);

// "2 с", or with a fraction "1,5 с".
std::string time_limit_words(std::chrono::milliseconds limit);

// The note added to the output of a command stopped at its limit.
std::string timeout_note(std::chrono::milliseconds limit, const Timing& timing);

// The result of a foreground command as the model sees it. On a remote target a log and exit
// code that show the connection tool itself failing (a stopped container, a refused ssh login)
// give that failure's explanation as an error, with the log in the meta.
ToolOutcome foreground_outcome(const ForegroundResult& result, std::chrono::milliseconds limit,
                               const ShellToolContext& context);

// The coroutines take their arguments by value: they outlive the caller's expression.
boost::asio::awaitable<ToolOutcome> bash_tool(ShellToolContext context, Json input);
boost::asio::awaitable<ToolOutcome> task_output_tool(ShellToolContext context, Json input);
ToolOutcome task_stop_tool(const ShellToolContext& context, const Json& input);

// The task named by the first of task_id, bash_id, shell_id, id holding a string; else "".
std::string task_name_of(const Json& input);

}  // namespace kavra::agent::shell
