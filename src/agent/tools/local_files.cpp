/*
 * Gives a run its file access on the local disk. The path methods work directly against the root,
 * while stat, read and write hand a blocking helper to the runtime's pool and suspend until its
 * result is back. System error numbers and read faults are turned into the FileError kinds that
 * callers branch on.
 */
#include "agent/tools/local_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>


#include "agent/tools/local_write.hpp"
#include "agent/tools/paths.hpp"
#include "core/runtime.hpp"
#include "core/user_file.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

// ENOTDIR means that a parent in the path is not a folder, so nothing can exist there and it
// counts as not found.
FileError error_of(int err)
{
    if (err == ENOENT || err == ENOTDIR)
        return FileError{FileErrorKind::not_found, {}};
    if (err == EISDIR)
        return FileError{FileErrorKind::is_directory, {}};
    return FileError{FileErrorKind::other, system_text(err)};
}

}  // namespace

FileResult<FileStat> stat_local_file(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return error_of(errno);
    FileStat out;
    out.is_dir = S_ISDIR(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.modified = FileStamp(std::chrono::duration_cast<FileStamp::duration>(since_epoch));
    return out;
}

FileResult<std::string> read_local_file(const fs::path& path)
{
    auto read = read_user_file(path, local_read_limit_bytes);
    if (!read) {
        switch (read.error().fault) {
        case UserFileFault::folder:
            return FileError{FileErrorKind::is_directory, {}};
        case UserFileFault::not_regular:
            return FileError{FileErrorKind::not_regular, {}};
        default:
            return error_of(read.error().error_number);
        }
    }
    // Past the limit the bytes are dropped, so a caller never takes a partial text for the whole
    // file.
    if (read->over_cap)
        return FileError{FileErrorKind::too_large, {}};
    return std::move(read->bytes);
}

LocalFiles::LocalFiles(Runtime& runtime, fs::path root)
    : runtime_(runtime)
    , root_(std::move(root))
{
}

fs::path LocalFiles::resolve(std::string_view text) const
{
    return resolve_tool_path(root_, text);
}

bool LocalFiles::is_inside(const fs::path& path) const
{
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function.
    return agent::is_inside(root_, path);
}

asio::awaitable<FileResult<FileStat>> LocalFiles::stat(fs::path path) const
{
    // Capturing by reference works because `path` is a by-value parameter kept in the coroutine
    // frame, and the frame stays suspended until the blocking work has ended. A reference
    // parameter could dangle here if the caller's path were gone.
    auto work = [&path] { return stat_local_file(path); };
    co_return co_await run_blocking(runtime_, work);
}

asio::awaitable<FileResult<std::string>> LocalFiles::read(fs::path path) const
{
    auto work = [&path] { return read_local_file(path); };
    co_return co_await run_blocking(runtime_, work);
}

asio::awaitable<Result<void>> LocalFiles::write(fs::path path, std::string bytes) const
{
    auto work = [&path, &bytes] { return write_local_file(path, bytes); };
    co_return co_await run_blocking(runtime_, work);
}

}  // namespace kavra::agent
