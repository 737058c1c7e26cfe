#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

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
// Nothing is synced: a record only has to outlive the program, not the machine, whose restart
// ends every child anyway.
namespace kavra::process {

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); none
// when the process does not exist.
std::optional<std::uint64_t> process_start_time(pid_t pid);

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

// Used by the process layer: a child started (not yet reaped, so its pid is still its own),
// and a child about to be reaped. `forget_child` must come before the reaping: a clean-up that
// runs meanwhile holds the same lock, so it never signals a pid that was reaped and reused.
void record_child(pid_t pid);
void forget_child(pid_t pid);

}  // namespace kavra::process
