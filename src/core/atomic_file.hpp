#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// Replacing a file's content whole: the one writer behind the stores, the chat files and the
// agent's file tools. The target is always either its old content or the whole new one.
namespace kavra {

// Who may read a file that is written.
enum class FileAccess {
    normal,      // created with the usual mode, narrowed by the process umask
    owner_only,  // 0600 from the moment the temporary file exists: secrets never sit readable
    program,     // 0755 whatever the umask: a program that replaces itself must stay runnable
};

// Whether the new content is on the disk when the write returns.
enum class Durability {
    synced,  // the temporary file is flushed before the rename and the folder after it
    cached,  // neither: a power loss may leave the old content or, on file systems that do not
             // order the rename after the data, a damaged file (only for files that merely
             // cache others and are rebuilt from them)
};

// What becomes of what the target's name holds now.
enum class ExistingTarget {
    // The new file takes the name with the mode `access` gives it; a link at the name is
    // replaced by the file.
    replace,
    // A user's file: a link is written through to the file it names and stays a link; the file
    // keeps its mode (and owner where allowed); a file with several hard links is rewritten in
    // place so every name sees the new content; anything but a regular file is refused. A
    // failure to flush the folder after the rename is not reported.
    keep,
};

// The steps of a write, for faults and for the error's detail.
enum class AtomicWriteStep { open, write, flush, close, rename, flush_folder };

// A fault for tests. The writer applies the fault of its options, else the one installed by
// ScopedAtomicWriteFault (when its `only_for` is empty or names the target).
struct AtomicWriteFault {
    // Writing the content fails as a full disk does (ENOSPC) once this many bytes went out.
    std::optional<std::size_t> fail_after_bytes;
    // This step fails with `error_number` instead of running.
    std::optional<AtomicWriteStep> fail_at;
    int error_number = 5;  // EIO
    // The temporary file names to try, in order, before random ones: tests plant entries at
    // the names the writer will meet.
    std::vector<std::string> temp_names;
    std::filesystem::path only_for;
};

struct AtomicWriteOptions {
    FileAccess access = FileAccess::normal;
    Durability durability = Durability::synced;
    ExistingTarget existing = ExistingTarget::replace;
    const AtomicWriteFault* fault = nullptr;
};

// The age past which a temporary file of the writer is taken for the leftover of a killed
// write: far longer than any write lasts between two of its pieces.
inline constexpr std::chrono::hours stale_temporary_age{1};

// Writes `bytes` to `path` through a temporary file beside the target, named
// `.<name>.<16 hex digits>.tmp` and created with O_CREAT | O_EXCL | O_NOFOLLOW (another name is
// tried while one is taken), so neither a planted link nor a second writer of the same file
// ever meets it. Sequence: write everything, fsync (synced), rename over the target, fsync the
// folder (synced). On any failure before the rename the target is untouched and the temporary
// file is removed. After the rename, the first write of a target in a process (or the first
// since the process last forgot it: it remembers the targets written most recently) removes that
// target's temporary files older than `stale_temporary_age` (regular files of this user with
// exactly such a name), which a killed write left behind. The parent folder must exist. Blocking.
// The error: ErrorCode::io, the system's error text as the message (callers word it into their
// own sentence), the failed step and path as the detail. A failure to flush the folder after
// the rename is reported too, although the new content is then already in place.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicWriteOptions& options = {});

// The same writer for content that arrives in pieces (a download): the pieces go to the
// temporary file as they come, and `commit` flushes it (synced), renames it over the target and
// flushes the folder (synced), with the same errors and the same sweep of old temporary files
// as `write_file_atomic`. A writer dropped
// before its commit, or whose commit failed, removes its temporary file, so the target is
// always either its old content or the whole new one. The target's name is replaced as with
// `ExistingTarget::replace`. Blocking; one thread at a time.
class AtomicFileWriter {
public:
    static Result<AtomicFileWriter> create(const std::filesystem::path& path, const AtomicWriteOptions& options = {});

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    Result<void> append(std::string_view bytes);
    Result<void> commit();

private:
    AtomicFileWriter() = default;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::size_t written_bytes_ = 0;
    AtomicWriteOptions options_;
    std::optional<AtomicWriteFault> fault_;
};

// Installs a fault for every atomic write of the process while it lives (tests only; one at a
// time).
class ScopedAtomicWriteFault {
public:
    explicit ScopedAtomicWriteFault(AtomicWriteFault fault);
    ~ScopedAtomicWriteFault();
    ScopedAtomicWriteFault(const ScopedAtomicWriteFault&) = delete;
    ScopedAtomicWriteFault& operator=(const ScopedAtomicWriteFault&) = delete;
};

}  // namespace kavra
