#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

// The record of the children a running program must not leave behind. Every child starts in a
// session of its own, so its pid names its process group and session; the record keeps that pid
// with the child's start time, as one empty file named "<pid>-<start>" in a folder of the
// program's own, named the same way after the program. A program killed outright (kill -9, a
// crash) cannot end its children, so the next start ends, for every folder whose program is no
// longer running, each recorded child that still runs with the recorded start time, its group
// and its descendants. A child whose start time differs is someone else's process that got the
// pid after ours ended, and is left alone; so is every child of a program still running (a
// kavra-invoke beside the app).
//
// What this program starts on other machines (a command's process group on an ssh target) has
// no local process the sweep could end: while such a group runs, the record keeps the command
// that stops it, as a file "stop-<n>" holding the program and its arguments, each ended by a
// NUL. The next start runs the stop commands a program no longer running left, each bounded by
// `stop_command_limit`, without waiting for them.
//
// Pids and start times count only on the boot that gave them: every program's folder holds a
// file "host" naming the boot and the machine it was written on, and the sweep acts only on
// folders of this boot of this machine. A folder of an earlier boot, or without that file, is
// deleted unread; one of another machine (a home folder shared between machines) is left for
// that machine. A child record holds the command the child ran when recorded; a recorded pid is
// ended only when the process is this user's, has the recorded start time, and still runs that
// command or leads the session and group it was started in. The folder of the records is used
// only when it is a real folder (not a link) of this user.
//
// Nothing is synced: a record only has to outlive the program, not the machine, whose restart
// ends every child anyway.
namespace kavra::process {

struct ProcessSpec;

// The longest a stop command may run before its local child is killed. A connection tool that
// hangs must not hold a thread, and a stop that takes longer is not worth waiting for.
inline constexpr std::chrono::milliseconds stop_command_limit{20000};

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); none
// when the process does not exist.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The boot and the machine the records of this run belong to.
struct RecordHost {
    std::string boot_id;     // /proc/sys/kernel/random/boot_id
    std::string machine_id;  // /etc/machine-id, else /var/lib/dbus/machine-id
};
// None when either cannot be read: then nothing is recorded and no record is acted on.
std::optional<RecordHost> this_record_host();
// The file of a program's folder that binds it to its boot and machine, and its text.
inline constexpr std::string_view host_file_name = "host";
std::string host_file_text(const RecordHost& host);

// Ends what programs no longer running left recorded in `folder` and removes their records.
// The folder of a previous image of this same process (a restart through exec keeps the pid and
// the start time) counts as left behind. Safe to call while other programs use the folder.
void sweep_child_records(const std::filesystem::path& folder);

// Sweeps `folder`, then records every child this program starts from now on (except those
// started to outlive it) in a folder of its own inside it. Only the first call of a process
// counts; a folder that cannot be made leaves the record off, with a line on stderr.
void start_child_record(const std::filesystem::path& folder);

// The clean-up at a normal exit: ends every recorded child that is still running, with its
// tree, and removes this program's folder (and the folder of the records, when that leaves it
// empty); nothing is recorded afterwards.
void end_recorded_children();

// Records a stop command (only its program and arguments count) for the next start, should this
// program end without running it. The id forgets it; none when nothing is recorded (no record
// folder, or the file could not be written). Thread-safe.
std::optional<std::uint64_t> record_stop_command(const ProcessSpec& spec);
void forget_stop_command(std::uint64_t id);

// Starts a stop command with all its streams on the null device, left out of the record of
// children, so that it finishes even when this program ends first. Gives back its wait, to run
// on a thread that may block: it waits for the child, kills it past `limit` from now, and reaps
// it. Fails as `ChildProcess::start` does; nothing is left running then.
Result<std::function<void()>> start_stop_command(const ProcessSpec& spec, std::chrono::milliseconds limit);

// Used by the process layer: a child started (not yet reaped, so its pid is still its own),
// and a child about to be reaped. `forget_child` must come before the reaping: a clean-up that
// runs meanwhile holds the same lock, so it never signals a pid that was reaped and reused.
void record_child(pid_t pid);
void forget_child(pid_t pid);

}  // namespace kavra::process
