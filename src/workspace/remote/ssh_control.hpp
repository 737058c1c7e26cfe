#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/remote/remote_command.hpp"
#include "workspace/remote/remote_target.hpp"

// Shared ssh connections. Every ssh call to one target (host, port, user) rides one master
// connection that OpenSSH keeps open for a while after its last session (ControlPersist) and
// reaches through a Unix socket named after the target (%C) in a private control folder. A call
// that finds no master, or only the socket of a dead one, becomes the new master itself, so a
// lost master costs one login, never a failed call.
namespace kavra::workspace {

// The longest socket path the system takes (sun_path holds 108 bytes with the closing NUL).
inline constexpr std::size_t unix_socket_path_max = 107;
// What ssh adds to the folder for a socket: "/", the 40 hex digits of %C, and the 17-character
// suffix of the temporary name it binds before renaming it into place.
inline constexpr std::size_t control_socket_name_bytes = 1 + 40 + 17;
// How long the exit waits for the masters to close before it kills the ones left.
inline constexpr std::chrono::milliseconds ssh_master_exit_limit{3000};

// Makes a control folder "kavra-ssh-XXXXXX" (mode 0700, unique) inside the first of `bases`
// that is a folder of this user that no one else may write to, and short enough that every
// socket path in the new folder fits. The folder holds its owner's record (this program's pid
// and start time, the boot and the machine) from the moment it has its name: it is made under a
// hidden name and renamed once the record is written. None when no base will do: ssh then
// connects per call.
std::optional<std::filesystem::path> make_ssh_control_dir(std::span<const std::filesystem::path> bases);

// The owner record of a control folder: a file of that name with the lines "program <pid>
// <start>" (the start time as process_start_time gives it), then the boot and the machine as
// the record of children writes them. Gives false when it could not be written.
inline constexpr std::string_view ssh_control_owner_file = "owner";
bool write_ssh_control_owner(const std::filesystem::path& dir, pid_t pid);

// Ends what programs no longer running left in `bases`: every "kavra-ssh-*" folder of this user
// whose owner record names a program of this machine that is not running (or ran on an earlier
// boot) is closed as `close_ssh_control_dir` closes one, its masters ended with it; a folder
// without a record (left by an older version) goes when no master uses it. Folders of running
// programs, of this program and of other machines are left alone. Blocks; never fails.
void sweep_ssh_control_dirs(const std::string& ssh_program, std::span<const std::filesystem::path> bases,
                            std::chrono::milliseconds limit = ssh_master_exit_limit);

// Where the program puts its control folder: the user's runtime folder ($XDG_RUNTIME_DIR) when
// set, then the program's home folder.
std::vector<std::filesystem::path> ssh_control_bases(const std::filesystem::path& kavra_home);

// Whether `dir` may hold control sockets now: a folder (not a link) of this user with no access
// for anyone else. A folder removed or changed after the start makes calls connect on their own
// instead of failing on a socket they cannot bind.
bool ssh_control_dir_usable(const std::string& dir);

// The running masters of this user whose sockets are in `dir` (found by the process title ssh
// gives a master: "ssh: <socket> [mux]").
std::vector<pid_t> ssh_masters_in(const std::filesystem::path& dir);

// Ends the shared connections of `dir`: asks each master with a socket there to exit
// (`ssh -O exit`, all at once, together bounded by `limit`), kills the masters of the folder that
// are still running, and removes the folder. Blocks the calling thread; never fails.
void close_ssh_control_dir(const std::string& ssh_program, const std::filesystem::path& dir,
                           std::chrono::milliseconds limit = ssh_master_exit_limit);

// Keeping a shared ssh connection from holding calls: a master that stopped answering (stopped,
// stuck) still accepts on its socket, and every call that rides it would wait for the call's
// whole limit. Before a call, a master of the target that does not answer `ssh -O check` within
// the tools' `master_check_limit` is killed and its socket removed, so the call becomes the new
// master.

// The ssh arguments that address the shared connection of `target` with `operation` in place of
// a remote command: the options of `remote_command`, then `operation`, then the host.
std::vector<std::string> ssh_master_args(const RemoteTools& tools, const RemoteTarget& target,
                                         const std::vector<std::string>& operation);

// The socket path in `ssh -G` output (its "controlpath" line, tokens expanded); none without one.
std::optional<std::string> control_path_in(std::string_view ssh_config_dump);

// Kills the masters whose socket is `socket` (in `dir`) and removes the socket. Never fails.
void end_master_of(const std::string& dir, const std::string& socket);

// The check before a call, on a thread that may block: nothing for other kinds, without a
// usable control folder, or while the folder holds no socket; at most two short ssh runs (the
// socket's name, the check), each bounded by the tools' `master_check_limit`.
void replace_hung_master(const RemoteTools& tools, const RemoteTarget& target);

// The same on the asynchronous runtime, never blocking a thread.
boost::asio::awaitable<void> replace_hung_master_async(RemoteTools tools, RemoteTarget target);

}  // namespace kavra::workspace
