#include "agent/tools/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "agent/tools/local_write.hpp"
#include "agent/tools/paths.hpp"
#include "core/runtime.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

FileError error_of(int err)
{
    if (err == ENOENT || err == ENOTDIR)
        return FileError{FileErrorKind::not_found, {}};
    if (err == EISDIR)
        return FileError{FileErrorKind::is_directory, {}};
    return FileError{FileErrorKind::other, std::error_code(err, std::system_category()).message()};
}

}  // namespace

std::string file_error_text(const FileError& error)
{
    if (!error.message.empty())
        return error.message;
    switch (error.kind) {
    case FileErrorKind::not_found:
        return system_text(ENOENT);
    case FileErrorKind::is_directory:
        return system_text(EISDIR);
    case FileErrorKind::other:
        break;
    }
    return system_text(EIO);
}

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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return error_of(errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return error_of(EISDIR);
    }
    std::string bytes;
    if (st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return error_of(err);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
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
