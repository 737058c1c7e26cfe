#include "workspace/remote/ssh_control.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/blocking_capture.hpp"
#include "core/captured_run.hpp"
#include "core/child_process.hpp"
#include "core/child_process_record.hpp"
#include "core/process_table.hpp"

namespace kavra::workspace {

namespace fs = std::filesystem;

namespace {

// ssh reads a ControlPath given with -o as a configuration line: blanks split it, quotes and
// "%" mean something there. A folder is only used when its path needs none of that.
bool plain_path(std::string_view path)
{
    return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("/._-+@,:").find(c) != std::string_view::npos;
    });
}

// A folder of this user that no one else may write to: nobody can swap what we make inside it.
bool private_base(const fs::path& base)
{
    struct stat info {};
    return base.is_absolute() && ::stat(base.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

std::string read_cmdline(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text;
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// What `ssh -G` prints is a few kilobytes; a check prints a line.
constexpr std::size_t master_output_cap = std::size_t{64} * 1024;

bool holds_a_socket(const std::string& dir)
{
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->is_socket(error))
            return true;
    return false;
}

bool worth_checking(const RemoteTools& tools, const RemoteTarget& target)
{
    return target.kind == RemoteKind::ssh && tools.control_dir && ssh_control_dir_usable(*tools.control_dir)
        && holds_a_socket(*tools.control_dir);
}

process::ProcessSpec master_spec(const RemoteTools& tools, const RemoteTarget& target,
                                 const std::vector<std::string>& operation)
{
    process::ProcessSpec spec;
    spec.program = tools.ssh;
    spec.args = ssh_master_args(tools, target, operation);
    return spec;
}

// The socket names `ssh -G` gave, by the arguments that asked: they depend on nothing else but
// the configuration file, so each target costs that run once.
std::mutex socket_names_mutex;
std::map<std::string, std::string> socket_names;

std::string socket_key(const process::ProcessSpec& spec)
{
    std::string key = spec.program;
    for (const auto& arg : spec.args) {
        key += '\0';
        key += arg;
    }
    return key;
}

std::optional<std::string> known_socket(const std::string& key)
{
    std::lock_guard lock(socket_names_mutex);
    auto found = socket_names.find(key);
    return found == socket_names.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void remember_socket(const std::string& key, const std::string& socket)
{
    std::lock_guard lock(socket_names_mutex);
    socket_names.emplace(key, socket);
}

enum class ShortRun { ended, timed_out, failed };

// Runs a short ssh on this thread, keeping its output in `output`. One that is still running at
// the limit is killed as it is dropped.
ShortRun run_short(const process::ProcessSpec& spec, std::chrono::milliseconds limit, process::CapturedOutput& output)
{
    auto started = process::ChildProcess::start(spec);
    if (!started)
        return ShortRun::failed;
    const std::unique_ptr<process::ChildProcess> child = std::move(*started);
    process::BlockingCapture how;
    how.stdout_keep = master_output_cap;
    how.stderr_keep = master_output_cap;
    how.deadline = std::chrono::steady_clock::now() + limit;
    auto ended = process::capture_blocking(*child, output, how);
    if (!ended)
        return ShortRun::failed;
    if (*ended != process::CaptureEnd::exited)
        return ShortRun::timed_out;
    output.status = child->reap();
    return ShortRun::ended;
}

}  // namespace

std::vector<fs::path> ssh_control_bases(const fs::path& kavra_home)
{
    std::vector<fs::path> bases;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        bases.emplace_back(runtime);
    bases.push_back(kavra_home);
    return bases;
}

bool write_ssh_control_owner(const fs::path& dir, pid_t pid)
{
    const auto start = process::process_start_time(pid);
    const auto host = process::this_record_host();
    if (!start || !host)
        return false;
    const std::string text = "program " + std::to_string(pid) + " " + std::to_string(*start) + "\n"
        + process::host_file_text(*host);
    std::ofstream out(dir / ssh_control_owner_file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

std::optional<fs::path> make_ssh_control_dir(std::span<const fs::path> bases)
{
    for (const fs::path& base : bases) {
        const std::string made_name = (base / ".kavra-ssh-XXXXXX").lexically_normal().string();
        if (!plain_path(made_name) || made_name.size() - 1 + control_socket_name_bytes > unix_socket_path_max
            || !private_base(base))
            continue;
        // A few tries: another folder may hold the name the rename wants.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::string made = made_name;
            // mkdtemp makes the folder with mode 0700 under a name no one else has.
            if (::mkdtemp(made.data()) == nullptr)
                break;
            const fs::path hidden(made);
            const fs::path named = base / hidden.filename().string().substr(1);
            std::error_code error;
            // The sweep looks only at "kavra-ssh-*" names, so it never meets a folder without
            // its record: the rename comes after the record.
            if (write_ssh_control_owner(hidden, ::getpid()) && ::rename(hidden.c_str(), named.c_str()) == 0)
                return named.lexically_normal();
            fs::remove_all(hidden, error);
        }
    }
    return std::nullopt;
}

namespace {

struct ControlOwner {
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::string boot_id;
    std::string machine_id;
};

std::optional<ControlOwner> read_control_owner(const fs::path& dir)
{
    std::ifstream in(dir / ssh_control_owner_file, std::ios::binary);
    if (!in)
        return std::nullopt;
    ControlOwner owner;
    std::string word;
    bool program = false;
    while (in >> word) {
        if (word == "program") {
            long long pid = 0;
            program = static_cast<bool>(in >> pid >> owner.start) && pid > 0;
            owner.pid = static_cast<pid_t>(pid);
        } else if (word == "boot") {
            in >> owner.boot_id;
        } else if (word == "machine") {
            in >> owner.machine_id;
        }
    }
    if (!program || owner.boot_id.empty() || owner.machine_id.empty())
        return std::nullopt;
    return owner;
}

}  // namespace

void sweep_ssh_control_dirs(const std::string& ssh_program, std::span<const fs::path> bases,
                            std::chrono::milliseconds limit)
{
    const auto host = process::this_record_host();
    const auto self_start = process::process_start_time(::getpid());
    for (const fs::path& base : bases) {
        std::error_code error;
        std::vector<fs::path> left;
        for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
            const fs::path dir = it->path();
            struct stat info {};
            if (!dir.filename().string().starts_with("kavra-ssh-") || ::lstat(dir.c_str(), &info) != 0
                || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
                continue;
            const auto owner = read_control_owner(dir);
            if (!owner) {
                // No record: an older version's folder. A master still working there is left.
                if (ssh_masters_in(dir).empty())
                    left.push_back(dir);
                continue;
            }
            if (!host || owner->machine_id != host->machine_id)
                continue;  // another machine's (a home shared between machines) is that machine's to judge
            if (owner->boot_id == host->boot_id) {
                if (owner->pid == ::getpid() && self_start && owner->start == *self_start)
                    continue;
                if (process::process_start_time(owner->pid) == owner->start)
                    continue;  // its program still runs
            }
            left.push_back(dir);
        }
        for (const fs::path& dir : left)
            close_ssh_control_dir(ssh_program, dir, limit);
    }
}

bool ssh_control_dir_usable(const std::string& dir)
{
    struct stat info {};
    return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0;
}

std::vector<pid_t> ssh_masters_in(const fs::path& dir)
{
    std::vector<pid_t> masters;
    const std::string title = "ssh: " + dir.string() + "/";
    for (const process::ProcessEntry& entry : process::running_processes()) {
        const fs::path folder = "/proc/" + std::to_string(entry.pid);
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        const std::string cmdline = read_cmdline(folder / "cmdline");
        if (cmdline.starts_with(title) && cmdline.find(" [mux]") != std::string::npos)
            masters.push_back(entry.pid);
    }
    return masters;
}

void close_ssh_control_dir(const std::string& ssh_program, const fs::path& dir, std::chrono::milliseconds limit)
{
    std::error_code error;
    std::vector<fs::path> sockets;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->is_socket(error))
            sockets.push_back(it->path());

    // Every master is asked at once, so a hung one costs the limit once, not once per target.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::unique_ptr<process::ChildProcess>> asks;
    for (const fs::path& socket : sockets) {
        process::ProcessSpec spec;
        spec.program = ssh_program;
        // No configuration of the user's: only the socket matters to -O, and the host is a
        // placeholder ssh wants on its command line.
        spec.args = {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=QUIET",
                     "-o", "ControlPath=" + socket.string(), "-O", "exit", "kavra-master"};
        if (auto started = process::ChildProcess::start(spec))
            asks.push_back(std::move(*started));
    }
    for (auto& ask : asks) {
        process::CapturedOutput ignored;
        process::BlockingCapture how;
        how.stdout_keep = 4096;
        how.stderr_keep = 4096;
        how.deadline = deadline;
        auto ended = process::capture_blocking(*ask, ignored, how);
        if (ended && *ended == process::CaptureEnd::exited)
            ask->reap();
        // One still running is killed with its tree as it is dropped.
    }
    asks.clear();

    // A master that did not answer (stopped, stuck on a dead network) or that leaves its socket
    // late must not outlive the program either.
    for (pid_t master : ssh_masters_in(dir))
        ::kill(master, SIGKILL);
    fs::remove_all(dir, error);
}

std::vector<std::string> ssh_master_args(const RemoteTools& tools, const RemoteTarget& target,
                                         const std::vector<std::string>& operation)
{
    std::vector<std::string> args = remote_command(tools, target, "", false, false).args;
    // remote_command ends with "-T", the host and the remote command.
    args.resize(args.size() - 3);
    args.insert(args.end(), operation.begin(), operation.end());
    args.push_back(target.name);
    return args;
}

std::optional<std::string> control_path_in(std::string_view dump)
{
    constexpr std::string_view key = "controlpath ";
    std::size_t pos = 0;
    while (pos < dump.size()) {
        auto end = dump.find('\n', pos);
        if (end == std::string_view::npos)
            end = dump.size();
        std::string_view line = dump.substr(pos, end - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with(key) && line.size() > key.size())
            return std::string(line.substr(key.size()));
        pos = end + 1;
    }
    return std::nullopt;
}

void end_master_of(const std::string& dir, const std::string& socket)
{
    // ssh titles a master "ssh: <socket> [mux]"; ssh_masters_in keeps only this user's.
    const std::string title = "ssh: " + socket + " [mux]";
    for (pid_t master : ssh_masters_in(dir))
        if (read_cmdline("/proc/" + std::to_string(master) + "/cmdline").starts_with(title))
            ::kill(master, SIGKILL);
    std::error_code ignored;
    fs::remove(socket, ignored);
}

void replace_hung_master(const RemoteTools& tools, const RemoteTarget& target)
{
    if (!worth_checking(tools, target))
        return;
    const auto dump_spec = master_spec(tools, target, {"-G"});
    const std::string key = socket_key(dump_spec);
    auto socket = known_socket(key);
    if (!socket) {
        process::CapturedOutput dump;
        if (run_short(dump_spec, tools.master_check_limit, dump) != ShortRun::ended || dump.status != 0)
            return;
        socket = control_path_in(dump.stdout_bytes);
        if (!socket)
            return;
        remember_socket(key, *socket);
    }
    std::error_code error;
    if (!fs::is_socket(*socket, error))
        return;
    // Only a check that does not end in time tells a hung master; one that ends with an error
    // (no master there) leaves the socket to ssh, which replaces a dead master itself.
    process::CapturedOutput check;
    if (run_short(master_spec(tools, target, {"-O", "check"}), tools.master_check_limit, check) == ShortRun::timed_out)
        end_master_of(*tools.control_dir, *socket);
}

boost::asio::awaitable<void> replace_hung_master_async(RemoteTools tools, RemoteTarget target)
{
    if (!worth_checking(tools, target))
        co_return;
    auto dump_spec = master_spec(tools, target, {"-G"});
    const std::string key = socket_key(dump_spec);
    auto socket = known_socket(key);
    if (!socket) {
        auto dumping = process::run_captured(std::move(dump_spec), std::nullopt, tools.master_check_limit,
                                             master_output_cap);
        auto dump = co_await std::move(dumping);
        if (!dump || dump->status != 0)
            co_return;
        socket = control_path_in(dump->stdout_bytes);
        if (!socket)
            co_return;
        remember_socket(key, *socket);
    }
    std::error_code error;
    if (!fs::is_socket(*socket, error))
        co_return;
    auto checking = process::run_captured(master_spec(tools, target, {"-O", "check"}), std::nullopt,
                                          tools.master_check_limit, master_output_cap);
    auto checked = co_await std::move(checking);
    if (checked || checked.error().code != ErrorCode::timed_out)
        co_return;
    end_master_of(*tools.control_dir, *socket);
}

}  // namespace kavra::workspace
