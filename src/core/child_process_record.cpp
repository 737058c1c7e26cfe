#include "core/child_process_record.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_process.hpp"
#include "core/file_descriptor.hpp"
#include "core/home.hpp"

namespace kavra::process {
namespace {

namespace fs = std::filesystem;

// A process as the record names it: "<pid>-<start time>".
struct RecordedProcess {
    pid_t pid = 0;
    std::uint64_t start = 0;

    std::string name() const { return std::to_string(pid) + "-" + std::to_string(start); }
};

std::optional<RecordedProcess> parse_name(std::string_view name)
{
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size())
        return std::nullopt;
    RecordedProcess process;
    long pid = 0;
    const char* pid_end = name.data() + dash;
    const char* name_end = name.data() + name.size();
    if (auto [end, error] = std::from_chars(name.data(), pid_end, pid); error != std::errc() || end != pid_end)
        return std::nullopt;
    if (auto [end, error] = std::from_chars(pid_end + 1, name_end, process.start);
        error != std::errc() || end != name_end)
        return std::nullopt;
    if (pid <= 1)
        return std::nullopt;
    process.pid = static_cast<pid_t>(pid);
    return process;
}

// Ends a recorded child with its tree when the process under its pid is still the one recorded.
// The pidfd pins the process that was checked: the stop goes to it or to nobody, and a stopped
// process stays that process until it is killed, so the tree kill that follows never reaches a
// newcomer that took the pid.
void end_if_same(const RecordedProcess& child)
{
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    if (!pidfd.is_open())
        return;
    if (process_start_time(child.pid) != child.start)
        return;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGSTOP, nullptr, 0) != 0)
        return;
    PidSlot slot(child.pid);
    kill_process_tree(slot);
}

constexpr std::string_view stop_prefix = "stop-";
// A stop command being written; renamed to its final name once whole.
constexpr std::string_view part_suffix = ".part";
// More than any command line of ours: a longer file is not one of our records.
constexpr std::size_t stop_record_max_bytes = 64 * 1024;

// A recorded stop command: the program and its arguments, each ended by a NUL.
std::optional<ProcessSpec> read_stop_record(const fs::path& file)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.is_open())
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > stop_record_max_bytes)
            return std::nullopt;
    }
    if (text.empty() || text.back() != '\0')
        return std::nullopt;
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        words.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (words.front().empty())
        return std::nullopt;
    ProcessSpec spec;
    spec.program = std::move(words.front());
    spec.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return spec;
}

bool is_stop_record(std::string_view name)
{
    return name.starts_with(stop_prefix) && !name.ends_with(part_suffix);
}

// Ends the children recorded in one program's folder, collects its stop commands into `stops`
// and removes the folder.
void sweep_program_folder(const fs::path& folder, std::vector<ProcessSpec>& stops)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (auto child = parse_name(name))
            end_if_same(*child);
        else if (is_stop_record(name))
            if (auto stop = read_stop_record(entry.path()))
                stops.push_back(std::move(*stop));
        fs::remove(entry.path(), error);
    }
    fs::remove(folder, error);
}

// Starts every stop command and leaves their waits to threads of their own (to the caller when
// no thread can be made), so a start is not held up by a slow server.
void run_stop_commands(const std::vector<ProcessSpec>& stops)
{
    for (const ProcessSpec& stop : stops) {
        auto wait = start_stop_command(stop, stop_command_limit);
        if (!wait) {
            std::fprintf(stderr, "остановка удалённой команды %s: %s\n", stop.program.c_str(),
                         wait.error().message.c_str());
            continue;
        }
        try {
            std::thread(std::move(*wait)).detach();
        } catch (const std::system_error&) {
            (*wait)();
        }
    }
}

struct Record {
    std::mutex mutex;
    bool started = false;
    fs::path base;                                    // the folder of every program's record
    std::optional<fs::path> own;                      // this program's folder while recording
    std::map<pid_t, RecordedProcess> children;        // recorded and not yet forgotten
    std::uint64_t next_stop = 0;                      // the number of the next stop command
};

Record& record()
{
    // Never destroyed: children may be reaped by threads that outlive static destruction.
    static auto* kept = new Record();
    return *kept;
}

std::optional<RecordedProcess> this_program()
{
    const pid_t self = ::getpid();
    auto start = process_start_time(self);
    if (!start)
        return std::nullopt;
    return RecordedProcess{self, *start};
}

}  // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return std::nullopt;
    char buffer[1024];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (got <= 0)
        return std::nullopt;
    const std::string_view stat(buffer, static_cast<std::size_t>(got));
    // The command name in parentheses may hold anything: the fields are counted after the last
    // ')', where the state is field 3 and the start time field 22.
    std::size_t at = stat.rfind(')');
    if (at == std::string_view::npos)
        return std::nullopt;
    ++at;
    for (int field = 3; field <= 22; ++field) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            return std::nullopt;
        const std::size_t end = std::min(stat.find(' ', at), stat.size());
        if (field == 22) {
            std::uint64_t start = 0;
            if (auto [stop, error] = std::from_chars(stat.data() + at, stat.data() + end, start);
                error != std::errc() || stop != stat.data() + end)
                return std::nullopt;
            return start;
        }
        at = end;
    }
    return std::nullopt;
}

void sweep_child_records(const fs::path& folder)
{
    std::vector<ProcessSpec> stops;
    const auto self = this_program();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto owner = parse_name(entry.path().filename().string());
        if (!owner || !entry.is_directory(error))
            continue;
        const bool previous_image = self && owner->pid == self->pid && owner->start == self->start;
        if (!previous_image && process_start_time(owner->pid) == owner->start)
            continue;  // that program still runs and ends its own children
        sweep_program_folder(entry.path(), stops);
    }
    run_stop_commands(stops);
}

void start_child_record(const fs::path& folder)
{
    std::lock_guard lock(record().mutex);
    if (std::exchange(record().started, true))
        return;
    if (auto created = create_home_dir(folder); !created) {
        std::fprintf(stderr, "папка записи дочерних процессов %s: %s\n", folder.c_str(),
                     created.error().message.c_str());
        return;
    }
    sweep_child_records(folder);
    const auto self = this_program();
    if (!self)
        return;
    fs::path own = folder / self->name();
    if (::mkdir(own.c_str(), 0700) != 0) {
        std::fprintf(stderr, "папка записи дочерних процессов %s: %s\n", own.c_str(), std::strerror(errno));
        return;
    }
    record().base = folder;
    record().own = std::move(own);
}

void end_recorded_children()
{
    Record& kept = record();
    std::lock_guard lock(kept.mutex);
    // Every recorded child is still unreaped (its owner forgets it first, under this lock), so
    // its pid is still its own.
    for (auto& [pid, child] : kept.children) {
        PidSlot slot(pid);
        kill_process_tree(slot);
    }
    kept.children.clear();
    if (kept.own) {
        std::error_code error;
        fs::remove_all(*kept.own, error);
        kept.own.reset();
        // Left when empty: no record of another program is in it.
        ::rmdir(kept.base.c_str());
    }
}

std::optional<std::uint64_t> record_stop_command(const ProcessSpec& spec)
{
    std::string text = spec.program;
    text += '\0';
    for (const std::string& arg : spec.args) {
        text += arg;
        text += '\0';
    }
    Record& kept = record();
    std::lock_guard lock(kept.mutex);
    if (!kept.own || spec.program.empty())
        return std::nullopt;
    const std::uint64_t id = ++kept.next_stop;
    const fs::path file = *kept.own / (std::string(stop_prefix) + std::to_string(id));
    fs::path part = file;
    part += std::string(part_suffix);
    // Written under a name the sweep passes over, then renamed: a program killed mid-write
    // leaves no cut command line to run.
    FileDescriptor made(::open(part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!made.is_open())
        return std::nullopt;
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t wrote = ::write(made.get(), rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            ::unlink(part.c_str());
            return std::nullopt;
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::rename(part.c_str(), file.c_str()) != 0) {
        ::unlink(part.c_str());
        return std::nullopt;
    }
    return id;
}

void forget_stop_command(std::uint64_t id)
{
    Record& kept = record();
    std::lock_guard lock(kept.mutex);
    if (kept.own)
        ::unlink((*kept.own / (std::string(stop_prefix) + std::to_string(id))).c_str());
}

Result<std::function<void()>> start_stop_command(const ProcessSpec& spec, std::chrono::milliseconds limit)
{
    ProcessSpec quiet;
    quiet.program = spec.program;
    quiet.args = spec.args;
    quiet.discard_output = true;
    quiet.outlives_program = true;
    auto started = ChildProcess::start(quiet);
    if (!started)
        return started.error();
    std::shared_ptr<ChildProcess> child = std::move(*started);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return std::function<void()>([child, deadline] {
        FileDescriptor pidfd(child->release_pidfd());
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                    - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill_process_tree(*child->slot());
                break;
            }
            pollfd ready{pidfd.get(), POLLIN, 0};
            const int got = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
            if (got > 0)
                break;
            if (got < 0 && errno != EINTR) {
                kill_process_tree(*child->slot());
                break;
            }
        }
        // Ended, or killed just now: the reaping waits no longer than its death.
        child->reap();
    });
}

void record_child(pid_t pid)
{
    Record& kept = record();
    std::lock_guard lock(kept.mutex);
    if (!kept.own)
        return;
    auto start = process_start_time(pid);
    if (!start)
        return;
    RecordedProcess child{pid, *start};
    const fs::path file = *kept.own / child.name();
    FileDescriptor made(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (made.is_open())
        kept.children[pid] = child;
}

void forget_child(pid_t pid)
{
    Record& kept = record();
    std::lock_guard lock(kept.mutex);
    auto found = kept.children.find(pid);
    if (found == kept.children.end())
        return;
    if (kept.own)
        ::unlink((*kept.own / found->second.name()).c_str());
    kept.children.erase(found);
}

}  // namespace kavra::process
