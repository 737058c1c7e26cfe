#include "core/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/file_descriptor.hpp"
#include "core/text.hpp"

namespace kavra {

namespace {

UserFileError open_failure(int error_number, FollowLinks follow)
{
    if (error_number == ENOENT || error_number == ENOTDIR)
        return {UserFileFault::missing, error_number};
    if (error_number == EISDIR)
        return {UserFileFault::folder, error_number};
    // O_NOFOLLOW on a link gives ELOOP.
    if (error_number == ELOOP && follow == FollowLinks::no)
        return {UserFileFault::link, error_number};
    return {UserFileFault::system, error_number};
}

}  // namespace

std::variant<OpenedUserFile, UserFileError> open_user_file(const std::filesystem::path& path, FollowLinks follow)
{
    // The system would open the path cut at a NUL ("a.txt" for "a.txt\0.png").
    if (text::holds_nul(path.native()))
        return UserFileError{UserFileFault::system, EINVAL};
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer, which may never come.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (follow == FollowLinks::no)
        flags |= O_NOFOLLOW;
    FileDescriptor fd(::open(path.c_str(), flags));
    if (fd.get() < 0)
        return open_failure(errno, follow);

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return UserFileError{UserFileFault::system, errno};
    if (S_ISDIR(info.st_mode))
        return UserFileError{UserFileFault::folder, 0};
    // Checked on the descriptor, not the name: what was opened is what is judged.
    if (!S_ISREG(info.st_mode))
        return UserFileError{UserFileFault::not_regular, 0};
    // A regular file never blocks anyway; the flag goes so that callers see a plain descriptor.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0)
        (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return OpenedUserFile{std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0))};
}

UserFileRead read_user_file(const std::filesystem::path& path, std::uint64_t cap_bytes, FollowLinks follow)
{
    auto opened = open_user_file(path, follow);
    if (auto* error = std::get_if<UserFileError>(&opened))
        return *error;
    auto& [fd, size_bytes] = std::get<OpenedUserFile>(opened);

    // Sized from the file's length where it is known, but never past the cap: the length may
    // be stale, and a file that grows is read no further than one byte over.
    const std::uint64_t limit = cap_bytes + 1;
    UserFileBytes out;
    if (size_bytes > 0)
        out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_bytes, limit)));
    std::array<char, 65536> chunk;
    while (out.bytes.size() < limit) {
        const std::uint64_t room = limit - out.bytes.size();
        ssize_t n = ::read(fd.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size())));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return UserFileError{UserFileFault::system, errno};
        }
        if (n == 0)
            break;
        out.bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    out.over_cap = out.bytes.size() > cap_bytes;
    return out;
}

}  // namespace kavra
