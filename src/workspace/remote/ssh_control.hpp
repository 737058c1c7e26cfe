#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
// socket path in the new folder fits. None when no base will do: ssh then connects per call.
std::optional<std::filesystem::path> make_ssh_control_dir(std::span<const std::filesystem::path> bases);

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

}  // namespace kavra::workspace
