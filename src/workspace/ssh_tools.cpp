/*
 * Works out which programs reach remote targets and keeps the result for the process. The search
 * yields a plain `RemoteTools` value; the start-up variant clears leftovers and then adds a
 * control folder of its own. That value can live in an `Ssh` object, which closes the shared
 * connections once, and in an atomic slot that is filled once and then read without a lock. Both
 * hold separate copies, so closing through `Ssh` leaves the slot's `control_dir` as it was.
 */
#include "workspace/ssh_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "workspace/remote/ssh_control.hpp"

namespace kavra::workspace {

namespace {

// `stat` follows links, so a link to a program passes. The regular-file test is needed because
// `access` with X_OK also accepts a folder that may be entered.
bool is_executable_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> docker_folders()
{
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            // An empty entry means the current folder to a PATH search; a program found there
            // depends on where we were started, so it is passed over.
            if (std::string_view folder = rest.substr(0, colon); !folder.empty())
                folders.emplace_back(folder);
            if (colon == std::string_view::npos)
                break;
            // Steps past the colon: "/a::/b" gives "/a", then an empty entry that is skipped, then
            // "/b", whose missing colon ends the loop.
            rest.remove_prefix(colon + 1);
        }
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        folders.push_back(std::string(home) + "/.docker/bin");
        folders.push_back(std::string(home) + "/.orbstack/bin");
    }
    folders.emplace_back("/usr/local/bin");
    return folders;
}

std::atomic<const RemoteTools*> remote_tools_slot{nullptr};

}  // namespace

RemoteTools locate_remote_tools()
{
    RemoteTools tools;
    tools.ssh = "ssh";
    tools.wsl = "wsl.exe";
    tools.docker = "docker";
    for (const std::string& folder : docker_folders()) {
        std::string candidate = folder + "/docker";
        if (is_executable_file(candidate)) {
            tools.docker = std::move(candidate);
            break;
        }
    }
    return tools;
}

RemoteTools program_remote_tools(const std::filesystem::path& kavra_home)
{
    RemoteTools tools = locate_remote_tools();
    const auto bases = ssh_control_bases(kavra_home);
    sweep_ssh_control_dirs(tools.ssh, bases);
    if (auto dir = make_ssh_control_dir(bases))
        tools.control_dir = dir->string();
    return tools;
}

Ssh::~Ssh()
{
    close_connections();
}

void Ssh::close_connections()
{
    // The flag flips before the blocking work, so a second caller returns at once, possibly while
    // the first is still closing.
    if (!tools_.control_dir || closed_.exchange(true))
        return;
    close_ssh_control_dir(tools_.ssh, *tools_.control_dir);
}

bool store_remote_tools(RemoteTools tools)
{
    auto copy = std::make_unique<RemoteTools>(std::move(tools));
    const RemoteTools* expected = nullptr;
    // When the slot is already filled, the exchange fails and `copy` frees the rejected tools on
    // return.
    if (!remote_tools_slot.compare_exchange_strong(expected, copy.get(), std::memory_order_acq_rel))
        return false;
    // Lives as long as the process: the blocking runner may read it on any thread until exit.
    (void)copy.release();
    return true;
}

const RemoteTools* stored_remote_tools()
{
    return remote_tools_slot.load(std::memory_order_acquire);
}

}  // namespace kavra::workspace
