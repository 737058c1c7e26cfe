#include "core/child_process_record.hpp"

#include <dirent.h>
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
#include "core/process_table.hpp"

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

// The command name a child record holds: written when the child is recorded.
constexpr std::size_t command_record_max_bytes = 256;

// Ends a recorded child with its tree when the process under its pid is still the one recorded:
// this user's, started at the recorded time, and either running the recorded command or still
// leading the session and group it was started in (an exec keeps those and changes the command:
// a `bash -c` that execs its last command, a terminal recorded between its fork and its exec).
// The pidfd pins the process that was checked: the stop goes to it or to nobody, and a stopped
// process stays that process until it is killed, so the tree kill that follows never reaches a
// newcomer that took the pid.
void end_if_same(const RecordedProcess& child, const std::string& recorded_command)
{
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    if (!pidfd.is_open())
        return;
    if (process_owner(child.pid) != ::geteuid())
        return;
    if (process_start_time(child.pid) != child.start)
        return;
    const auto entry = process_entry(child.pid);
    const bool same_command = !recorded_command.empty() && process_command(child.pid) == recorded_command;
    const bool still_leads = entry && entry->session == child.pid && entry->group == child.pid;
    if (!same_command && !still_leads)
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

// A regular file inside the folder `dir`, read without following a link or waiting on a FIFO;
// none when it is something else or longer than `max_bytes`.
std::optional<std::string> read_small_file_at(int dir, const std::string& name, std::size_t max_bytes)
{
    FileDescriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.is_open())
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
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
        if (text.size() > max_bytes)
            return std::nullopt;
    }
    return text;
}

// A recorded stop command: the program and its arguments, each ended by a NUL.
std::optional<ProcessSpec> read_stop_record(int dir, const std::string& name)
{
    auto read = read_small_file_at(dir, name, stop_record_max_bytes);
    if (!read)
        return std::nullopt;
    const std::string& text = *read;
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

// The names in the folder `dir` ("." and ".." left out).
std::vector<std::string> entry_names(int dir)
{
    std::vector<std::string> names;
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    ::rewinddir(listing);
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// Removes the entries of one program's folder and the folder, acting on none of them.
void drop_program_folder(int base, int program, const std::string& name)
{
    for (const std::string& entry : entry_names(program))
        ::unlinkat(program, entry.c_str(), 0);
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
}

// Ends the children recorded in one program's folder, collects its stop commands into `stops`
// and removes the folder.
void sweep_program_folder(int base, int program, const std::string& name, std::vector<ProcessSpec>& stops)
{
    for (const std::string& entry : entry_names(program)) {
        if (auto child = parse_name(entry)) {
            const auto command = read_small_file_at(program, entry, command_record_max_bytes);
            end_if_same(*child, command.value_or(std::string()));
        } else if (is_stop_record(entry)) {
            if (auto stop = read_stop_record(program, entry))
                stops.push_back(std::move(*stop));
        }
        ::unlinkat(program, entry.c_str(), 0);
    }
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
}

// The folder of the records, opened for work relative to it: refused (with a line on stderr)
// when it is a link or not this user's, since its entries are deleted and what they name is
// killed or run. An absent folder gives nothing, silently.
FileDescriptor open_record_folder(const fs::path& folder)
{
    FileDescriptor base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base.is_open()) {
        if (errno != ENOENT)
            std::fprintf(stderr, "папка записи дочерних процессов %s: это не папка (или ссылка) — не трогаю\n",
                         folder.c_str());
        return base;
    }
    struct stat info {};
    if (::fstat(base.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        std::fprintf(stderr, "папка записи дочерних процессов %s принадлежит другому пользователю — не трогаю\n",
                     folder.c_str());
        return FileDescriptor();
    }
    return base;
}

enum class RecordOrigin { this_boot, other_machine, dropped };

// Where a program's folder was written: only this boot of this machine has its processes and
// its stop commands to act on. A folder of another machine (a home folder shared between
// machines) is that machine's to sweep and stays; one of an earlier boot, or one without the
// host file (written before records carried it), names nothing that still runs.
RecordOrigin origin_of(int program, const RecordHost& host)
{
    auto text = read_small_file_at(program, std::string(host_file_name), 1024);
    if (!text)
        return RecordOrigin::dropped;
    const std::size_t line_end = text->find('\n');
    if (!text->starts_with("boot ") || line_end == std::string::npos || !text->ends_with('\n'))
        return RecordOrigin::dropped;
    const std::string boot = text->substr(5, line_end - 5);
    const std::string rest = text->substr(line_end + 1);
    if (!rest.starts_with("machine ") || rest.find('\n') != rest.size() - 1)
        return RecordOrigin::dropped;
    const std::string machine = rest.substr(8, rest.size() - 9);
    if (machine.empty() || boot.empty())
        return RecordOrigin::dropped;
    if (machine != host.machine_id)
        return RecordOrigin::other_machine;
    return boot == host.boot_id ? RecordOrigin::this_boot : RecordOrigin::dropped;
}

// The sweep of an opened folder of records.
void sweep_record_folder(int base, const RecordHost& host, const std::optional<RecordedProcess>& self)
{
    std::vector<ProcessSpec> stops;
    for (const std::string& name : entry_names(base)) {
        const auto owner = parse_name(name);
        if (!owner)
            continue;
        FileDescriptor program(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!program.is_open())
            continue;
        struct stat info {};
        if (::fstat(program.get(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        switch (origin_of(program.get(), host)) {
        case RecordOrigin::other_machine:
            continue;
        case RecordOrigin::dropped:
            drop_program_folder(base, program.get(), name);
            continue;
        case RecordOrigin::this_boot:
            break;
        }
        const bool previous_image = self && owner->pid == self->pid && owner->start == self->start;
        if (!previous_image && process_start_time(owner->pid) == owner->start)
            continue;  // that program still runs and ends its own children
        sweep_program_folder(base, program.get(), name, stops);
    }
    run_stop_commands(stops);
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

std::optional<RecordHost> this_record_host()
{
    auto first_line = [](const char* path) -> std::string {
        FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.is_open())
            return {};
        char buffer[256];
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got <= 0)
            return {};
        std::string text(buffer, static_cast<std::size_t>(got));
        text = text.substr(0, text.find('\n'));
        // An id is letters, digits and dashes: anything else is not one.
        if (text.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
            return {};
        return text;
    };
    RecordHost host;
    host.boot_id = first_line("/proc/sys/kernel/random/boot_id");
    host.machine_id = first_line("/etc/machine-id");
    if (host.machine_id.empty())
        host.machine_id = first_line("/var/lib/dbus/machine-id");
    if (host.boot_id.empty() || host.machine_id.empty())
        return std::nullopt;
    return host;
}

std::string host_file_text(const RecordHost& host)
{
    return "boot " + host.boot_id + "\nmachine " + host.machine_id + "\n";
}

void sweep_child_records(const fs::path& folder)
{
    const auto host = this_record_host();
    if (!host)
        return;  // with no way to tell this boot's records, none is acted on
    FileDescriptor base = open_record_folder(folder);
    if (base.is_open())
        sweep_record_folder(base.get(), *host, this_program());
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
    const auto host = this_record_host();
    if (!host) {
        std::fprintf(stderr, "папка записи дочерних процессов: нет boot_id или machine-id — запись выключена\n");
        return;
    }
    FileDescriptor base = open_record_folder(folder);
    if (!base.is_open())
        return;
    const auto self = this_program();
    sweep_record_folder(base.get(), *host, self);
    if (!self)
        return;
    // Made under a name the sweep passes over and renamed once it holds the host file: another
    // program's sweep never sees this folder without it (and would drop it).
    const std::string name = self->name();
    const std::string part = name + std::string(part_suffix);
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "папка записи дочерних процессов %s: %s\n", (folder / what).c_str(), std::strerror(errno));
    };
    // A half-made folder of an earlier image of this process (an exec keeps the pid and start).
    if (FileDescriptor stale(::openat(base.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        stale.is_open())
        drop_program_folder(base.get(), stale.get(), part);
    if (::mkdirat(base.get(), part.c_str(), 0700) != 0) {
        fail(part);
        return;
    }
    {
        FileDescriptor made(::openat(base.get(), (part + "/" + std::string(host_file_name)).c_str(),
                                     O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
        const std::string text = host_file_text(*host);
        if (!made.is_open() || ::write(made.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fail(part);
            return;
        }
    }
    if (::renameat(base.get(), part.c_str(), base.get(), name.c_str()) != 0) {
        fail(name);
        return;
    }
    record().base = folder;
    record().own = folder / name;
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
    FileDescriptor made(::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!made.is_open())
        return;
    // The command it runs now, for the sweep to tell it from a newcomer under the same pid.
    const std::string command = process_command(pid).value_or(std::string());
    if (!command.empty())
        (void)!::write(made.get(), command.data(), command.size());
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
