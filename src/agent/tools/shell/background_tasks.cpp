/*
 * Keeps shell commands running after the call that started them and gathers their output for later
 * reads. spawn_shell starts the process and hands it to a coroutine that moves each chunk into the
 * task's log and, after the exit and a short drain, records the exit code. Readers and stoppers
 * work on the same task from other threads, so log, read offset, status, pid slot and remote group
 * all sit behind the task's one mutex, and a condition variable wakes blocked waiters. A per-run
 * registry owns the tasks by id, while a process-wide list only watches them, so that the
 * program's end can stop the rest.
 */
#include "agent/tools/shell/background_tasks.hpp"

#include "agent/tools/shell/shell_process.hpp"
#include "core/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

namespace kavra::agent::shell {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> background_counter{0};

// The background tasks of every run, so that the program's end can stop what still runs: their
// local children lead sessions of their own, and their remote groups have no local process at
// all, so both would otherwise outlive the program.
class LiveTasks {
public:
    ~LiveTasks() { stop_all(); }

    void add(const std::shared_ptr<BackgroundTask>& task)
    {
        std::lock_guard lock(mutex_);
        // Dropping expired entries on each add keeps the list as long as the tasks still held
        // somewhere, not as long as all ever started.
        std::erase_if(tasks_, [](const std::weak_ptr<BackgroundTask>& t) { return t.expired(); });
        tasks_.push_back(task);
    }

    bool any_running()
    {
        for (const auto& task : alive())
            if (task->running())
                return true;
        return false;
    }

    void stop_all()
    {
        for (const auto& task : alive())
            task->stop();
    }

private:
    // Locks the weak pointers into owning ones and returns them, so the callers go through the
    // tasks with this mutex released: a slow kill in stop() does not hold up add(), and no task's
    // mutex is taken under this one.
    std::vector<std::shared_ptr<BackgroundTask>> alive()
    {
        std::vector<std::shared_ptr<BackgroundTask>> tasks;
        std::lock_guard lock(mutex_);
        for (const auto& weak : tasks_)
            if (auto task = weak.lock())
                tasks.push_back(std::move(task));
        return tasks;
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<BackgroundTask>> tasks_;
};

LiveTasks& live_tasks()
{
    // Built on the first call and destroyed at static destruction, which is what makes the
    // destructor's stop_all() run at program end.
    static LiveTasks tasks;
    return tasks;
}

// The waiting task of one background command: handles its chunks until the child exits, drains
// what follows within the gap (and the bound), closes the pipes and records the exit code. If it
// is destroyed before the child exits (the runtime shuts down), the process dies with it.
asio::awaitable<void> background_waiter(std::shared_ptr<ShellProcess> process, std::shared_ptr<BackgroundTask> task,
                                        bool remote, Timing timing)
{
    // With throwing off, a cancellation does not surface as an exception at the next co_await but
    // reaches the loop below as an event.
    co_await asio::this_coro::throw_if_cancelled(false);
    ShellOutputSink sink;
    sink.remote = remote;
    int exit_code = -1;
    for (;;) {
        // The farthest time point means no deadline: a background command may run as long as it
        // likes.
        auto next = co_await process->next(ShellProcess::Clock::time_point::max());
        if (next.event == ShellProcess::Event::chunk) {
            task->push_output(sink, next.chunk);
            continue;
        }
        // Leaves without finish(), so no exit code is recorded for a command whose wait was cut
        // short.
        if (next.event == ShellProcess::Event::cancelled)
            co_return;
        if (next.event == ShellProcess::Event::exited) {
            exit_code = process->reap();
            break;
        }
    }
    // Fixed once, before the loop: a grandchild that holds the pipe open and keeps writing renews
    // the gap with every chunk, but it cannot move this bound.
    const auto until = ShellProcess::Clock::now() + timing.shell_drain_bound;
    // Not `while (auto chunk = co_await …)`: g++ 12 loses the value of a co_await in a loop
    // condition.
    for (;;) {
        std::optional<std::string> chunk = co_await process->drain_next(timing.shell_drain_gap, until);
        if (!chunk)
            break;
        task->push_output(sink, *chunk);
    }
    process->close_output();
    // Text the marker filter was still holding back turns out to be plain output once nothing
    // follows. It has to be appended before finish(), so that a reader who sees the status also
    // gets the last of the log.
    const std::string held = sink.take_held();
    if (!held.empty())
        task->append_text(held);
    task->finish(exit_code);
}

// Joins digits from anywhere in the text: "task 2" gives "2", but "1 or 2" gives "12".
std::string digits_of(std::string_view text)
{
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    return digits;
}

// Strips repeated prefixes too, so "bg-bg-7" gives "7". A text shorter than three bytes just fails
// the comparison.
std::string_view without_bg_prefixes(std::string_view id)
{
    while (id.substr(0, 3) == "bg-")
        id.remove_prefix(3);
    return id;
}

// "bg-12" and "bg-+12" both give 12. Nothing comes back for "bg-", "+", "bg-2a" or a number that
// does not fit 64 bits.
std::optional<std::uint64_t> id_number(std::string_view id)
{
    std::string_view rest = without_bg_prefixes(id);
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
        // quotient to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The first line of a command for listings: up to the first line feed, without a trailing CR,
// trimmed, at most 60 characters (then "…").
std::string command_line_label(std::string_view command)
{
    // Without a line feed find() gives npos, and substr then takes the whole command.
    std::string_view line = command.substr(0, command.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = text::trim(line);
    if (text::char_count(line) > 60)
        return std::string(text::take_chars(line, 60)) + "…";
    return std::string(line);
}

}  // namespace

std::string next_background_id()
{
    // fetch_add returns the value before the addition, hence the + 1 for a first id of "bg-1".
    // Being atomic, it gives runs that start tasks at the same time different ids.
    return "bg-" + std::to_string(background_counter.fetch_add(1) + 1);
}

BackgroundTask::BackgroundTask(std::string id, std::string command, std::shared_ptr<process::PidSlot> pid,
                               std::optional<RemoteProcessGroup> group)
    : id_(std::move(id))
    , command_(std::move(command))
    , group_(std::move(group))
    , pid_(std::move(pid))
{
}

// Text, status and offset are handled under one lock: two readers share the output out between
// them without repeats, and a set status comes together with the last text.
BackgroundTask::NewOutput BackgroundTask::take_new_output()
{
    std::lock_guard lock(mutex_);
    NewOutput out;
    // substr throws when its start lies past the end, which an offset set by set_log_for_test
    // could cause.
    const std::size_t from = std::min(read_offset_, log_.size());
    out.text = log_.substr(from);
    out.status = status_;
    read_offset_ = log_.size();
    return out;
}

std::optional<int> BackgroundTask::status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

// Turns false as soon as stop() or finish() drops the slot, so after a stop it can be false while
// status() is still empty.
bool BackgroundTask::running() const
{
    std::lock_guard lock(mutex_);
    return pid_ && !pid_->empty();
}

// Takes the handles out under the lock and kills after releasing it, since the waiting task needs
// the same mutex to append output and finish. Whichever of stop() and finish() comes first gets
// the handles, so a second stop, or one after the end, has nothing to kill.
void BackgroundTask::stop()
{
    std::shared_ptr<process::PidSlot> pid;
    std::optional<RemoteProcessGroup> group;
    {
        std::lock_guard lock(mutex_);
        pid = std::move(pid_);
        pid_.reset();
        if (group_)
            group.emplace(std::move(*group_));
        // A moved-from optional still counts as holding a value. Without the reset a later stop()
        // or finish() would take the emptied group for a real one.
        group_.reset();
    }
    if (group)
        kill_remote_process_group(*group);
    if (pid)
        process::kill_process_tree(*pid);
}

// The sink carries decoder and marker state from one chunk to the next, so a sink belongs to a
// single task's stream and its chunks must come in order.
void BackgroundTask::push_output(ShellOutputSink& sink, std::string_view chunk)
{
    std::string text = decode_output_chunk(sink.decoder, chunk);
    if (sink.remote) {
        text = text::crlf_to_lf(std::move(text));
        auto filtered = workspace::strip_pg_marker(sink.marker, text);
        // The remote process group's id arrives inside the output itself. stop() may have taken
        // the group by then, so it is looked at again under the lock.
        if (filtered.id) {
            std::lock_guard lock(mutex_);
            if (group_)
                group_->set_pgid(*filtered.id);
        }
        text = std::move(filtered.text);
    }
    // A chunk can come to nothing, for instance when it held just the marker. Returning here
    // spares the waiters a pointless wake-up.
    if (text.empty())
        return;
    std::lock_guard lock(mutex_);
    append_locked(text);
}

void BackgroundTask::append_text(std::string_view text)
{
    std::lock_guard lock(mutex_);
    append_locked(text);
}

// The caller must hold mutex_. Cutting to half the limit, not to the limit itself, means the next
// cut comes only after about 500,000 more bytes instead of at every chunk.
void BackgroundTask::append_locked(std::string_view text)
{
    log_.append(text);
    changed_.notify_all();
    if (log_.size() <= task_log_limit_bytes)
        return;
    // Cut at a character boundary at or after the point that leaves the last 500,000 bytes.
    std::size_t cut = log_.size() - task_log_keep_bytes;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls on the second byte
    // of a two-byte Cyrillic letter, it moves on by one and 499,999 bytes stay.
    while (cut < log_.size() && (static_cast<unsigned char>(log_[cut]) & 0xC0) == 0x80)
        ++cut;
    log_.erase(0, cut);
    // With 1,200,000 bytes cut at 700,000, an offset of 900,000 becomes 200,000. An offset of
    // 300,000 becomes 0: the reader goes on from the oldest text kept, and the 400,000 unread
    // bytes before it are gone.
    read_offset_ = read_offset_ >= cut ? read_offset_ - cut : 0;
}

void BackgroundTask::finish(int exit_code)
{
    std::optional<RemoteProcessGroup> group;
    {
        std::lock_guard lock(mutex_);
        status_ = exit_code;
        // The child has been reaped, so the system may give its pid to another process. Dropping
        // the slot keeps a later stop() from killing that one.
        pid_.reset();
        changed_.notify_all();
        if (group_)
            group.emplace(std::move(*group_));
        group_.reset();
    }
    if (group)
        group->clear();
}

// The status is tested before any waiting, so an ended task answers at once. This blocks its
// thread: if that were the only thread driving the executor, the waiting task could not run to set
// the status.
bool BackgroundTask::wait_finished(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return status_.has_value(); });
}

// Searches the whole kept log, including parts already read, so text split over two chunks is
// found, but text already trimmed away is not.
bool BackgroundTask::wait_for_output(std::string_view text, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos; });
}

std::string BackgroundTask::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t BackgroundTask::read_offset() const
{
    std::lock_guard lock(mutex_);
    return read_offset_;
}

void BackgroundTask::set_log_for_test(std::string log, std::size_t read_offset)
{
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
    read_offset_ = read_offset;
}

Result<std::shared_ptr<BackgroundTask>> spawn_shell(const asio::any_io_executor& executor, std::string id,
                                                   std::string command, const ExecTarget& target,
                                                   const Timing& timing)
{
    // Builds the command line while `command` is still intact; it is moved into the task further
    // down.
    auto spec = shell_command(target, command);
    if (!spec)
        return spec.error();
    auto started = ShellProcess::start(executor, *spec);
    if (!started)
        return Error{ErrorCode::io, "не удалось запустить оболочку: " + started.error().message};
    std::shared_ptr<ShellProcess> process = std::move(*started);
    auto slot = process->child().slot();
    auto task = std::make_shared<BackgroundTask>(std::move(id), std::move(command), slot, clone_exec_target(target));
    // Listed before the waiting task starts, so a shutdown in between still finds it.
    live_tasks().add(task);
    // Nobody awaits the coroutine. Its own shared pointers keep process and task alive even if the
    // caller drops the result.
    asio::co_spawn(process->strand(), background_waiter(process, task, target.remote(), timing), asio::detached);
    return task;
}

// Numbers compare by value, so "bg-9" comes before "bg-10", which text order would reverse. Two
// ids without numbers count as equal, as a strict weak ordering needs.
bool bg_id_order(std::string_view a, std::string_view b)
{
    const auto na = id_number(a);
    const auto nb = id_number(b);
    if (na && nb)
        return *na < *nb;
    return na.has_value() && !nb.has_value();
}

std::shared_ptr<BackgroundTasks> make_background_tasks()
{
    return std::make_shared<BackgroundTasks>();
}

void BackgroundTasks::insert(std::shared_ptr<BackgroundTask> task)
{
    std::lock_guard lock(mutex_);
    const std::string id = task->id();
    tasks_[id] = std::move(task);
}

// The exact id wins. Only then are the digits tried, compared as text, so "02" does not find
// "bg-2". The lock is released between the two steps, which is harmless because tasks are never
// removed.
std::shared_ptr<BackgroundTask> BackgroundTasks::find(std::string_view name) const
{
    const std::string exact(text::trim(name));
    {
        std::lock_guard lock(mutex_);
        if (auto it = tasks_.find(exact); it != tasks_.end())
            return it->second;
    }
    const std::string digits = digits_of(name);
    if (digits.empty())
        return nullptr;
    std::lock_guard lock(mutex_);
    std::shared_ptr<BackgroundTask> match;
    for (const auto& [id, task] : tasks_) {
        if (without_bg_prefixes(id) != digits)
            continue;
        // Two ids can share a number, such as "bg-2" and "bg-bg-2". Picking one could read or stop
        // the wrong task, so neither is returned.
        if (match)
            return nullptr;
        match = task;
    }
    return match;
}

std::string BackgroundTasks::list() const
{
    std::lock_guard lock(mutex_);
    if (tasks_.empty())
        return "фоновых задач в этом ответе нет (их запускает Bash с run_in_background: true)";
    std::vector<std::shared_ptr<BackgroundTask>> ordered;
    for (const auto& [id, task] : tasks_)
        ordered.push_back(task);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return bg_id_order(a->id(), b->id()); });
    std::string out = "есть: ";
    bool first = true;
    for (const auto& task : ordered) {
        if (!first)
            out += ", ";
        first = false;
        // status() takes the task's mutex while the registry's is held, so the order is registry
        // first, then task; code in a task must not call back into the registry. A stopped task is
        // listed as running until its exit code is recorded.
        out += task->id() + " (" + command_line_label(task->command()) + " — "
               + (task->status() ? "закончилась" : "идёт") + ")";
    }
    return out;
}

void stop_all_background_tasks()
{
    live_tasks().stop_all();
}

bool any_background_task_running()
{
    return live_tasks().any_running();
}

}  // namespace kavra::agent::shell
