#include "workspace/remote/ssh_control.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/blocking_capture.hpp"
#include "core/child_process.hpp"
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

}  // namespace

std::vector<fs::path> ssh_control_bases(const fs::path& kavra_home)
{
    std::vector<fs::path> bases;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        bases.emplace_back(runtime);
    bases.push_back(kavra_home);
    return bases;
}

std::optional<fs::path> make_ssh_control_dir(std::span<const fs::path> bases)
{
    for (const fs::path& base : bases) {
        std::string pattern = (base / "kavra-ssh-XXXXXX").lexically_normal().string();
        if (!plain_path(pattern) || pattern.size() + control_socket_name_bytes > unix_socket_path_max
            || !private_base(base))
            continue;
        // mkdtemp makes the folder with mode 0700 under a name no one else has.
        if (::mkdtemp(pattern.data()) != nullptr)
            return fs::path(pattern);
    }
    return std::nullopt;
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

}  // namespace kavra::workspace
