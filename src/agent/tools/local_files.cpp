#include "agent/tools/local_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <boost/system/system_error.hpp>


#include "agent/tools/local_write.hpp"
#include "agent/tools/paths.hpp"
#include "core/runtime.hpp"
#include "core/user_file.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

FileError error_of(int err)
{
    if (err == ENOENT || err == ENOTDIR)
        return FileError{FileErrorKind::not_found, {}};
    if (err == EISDIR)
        return FileError{FileErrorKind::is_directory, {}};
    return FileError{FileErrorKind::other, system_text(err)};
}

// Runs `work` on the blocking pool. `work` stays in the caller's frame (g++ 12 mis-copies
// temporaries with owning captures inside co_await); the pool's result type must be
// default-constructible, hence the optional.
FileError pool_failure()
{
    return FileError{FileErrorKind::other, "фоновая задача не завершилась"};
}

template<typename T, typename F>
asio::awaitable<T> on_pool(Runtime& runtime, F& work, const T& on_failure)
{
    F* job = &work;
    auto boxed = [job] { return std::optional<T>((*job)()); };
    std::optional<T> result;
    try {
        result = co_await run_blocking(runtime, boxed);
    } catch (const boost::system::system_error& ex) {
        if (ex.code() == asio::error::operation_aborted)
            throw;
    }
    if (!result)
        co_return on_failure;
    co_return std::move(*result);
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
    return agent::is_inside(root_, path);
}

asio::awaitable<FileResult<FileStat>> LocalFiles::stat(fs::path path) const
{
    auto work = [&path] { return stat_local_file(path); };
    FileResult<FileStat> failed = pool_failure();
    co_return co_await on_pool<FileResult<FileStat>>(runtime_, work, failed);
}

asio::awaitable<FileResult<std::string>> LocalFiles::read(fs::path path) const
{
    auto work = [&path] { return read_local_file(path); };
    FileResult<std::string> failed = pool_failure();
    co_return co_await on_pool<FileResult<std::string>>(runtime_, work, failed);
}

asio::awaitable<Result<void>> LocalFiles::write(fs::path path, std::string bytes) const
{
    auto work = [&path, &bytes] { return write_local_file(path, bytes); };
    Result<void> failed = Error(pool_failure().message);
    co_return co_await on_pool<Result<void>>(runtime_, work, failed);
}

}  // namespace kavra::agent
