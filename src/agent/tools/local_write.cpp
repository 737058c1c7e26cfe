#include "agent/tools/local_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

// Writes all bytes to `fd`, failing as a full disk would once the fault's byte count is
// reached. Returns 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes, const std::optional<WriteFault>& fault)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t chunk = bytes.size() - done;
        if (fault) {
            if (done >= fault->fail_after_bytes)
                return ENOSPC;
            chunk = std::min(chunk, fault->fail_after_bytes - done);
        }
        ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void sync_folder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Several names share the file: a rename would detach this one from the others, so the
// content is replaced in place.
Result<void> write_in_place(const fs::path& target, const fs::path& shown, std::string_view bytes,
                            const std::optional<WriteFault>& fault)
{
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return Error(ErrorCode::io, "не удалось записать " + shown.string() + ": " + system_text(errno));
    int err = write_all(fd, bytes, fault);
    if (err == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        err = errno;
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    ::close(fd);
    if (err != 0)
        return Error(ErrorCode::io, "не удалось записать " + shown.string() + ": " + system_text(err));
    return {};
}

}  // namespace

Result<void> write_local_file(const fs::path& path, std::string_view bytes, std::optional<WriteFault> fault)
{
    auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return Error(ErrorCode::io, "не удалось создать папку " + parent.string() + ": " + ec.message());
    }

    // Write through a link to the file it names, so the link itself stays.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        auto real = fs::weakly_canonical(path, ec);
        if (!ec)
            target = real;
    }

    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode))
        return Error(ErrorCode::io, "не удалось записать " + path.string() + ": " + system_text(EISDIR));
    if (exists && old.st_nlink > 1)
        return write_in_place(target, path, bytes, fault);

    // A temporary file beside the target: the rename replaces the old content only once the
    // new one is whole on disk, so a failure never leaves the user's file truncated.
    auto folder = target.parent_path();
    std::random_device random;
    int fd = -1;
    fs::path temp;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / ("." + target.filename().string() + ".kavra-" + std::to_string(random()) + ".tmp");
        // 0666 narrowed by the umask, as a newly created file would get.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Error(ErrorCode::io, "не удалось записать " + path.string() + ": " + system_text(errno));
    int err = 0;
    if (exists) {
        ::fchmod(fd, old.st_mode & 07777);
        // Keeping the owner works only where we may; a failure is no reason to refuse.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0)
            ::fchmod(fd, old.st_mode & 0777);
    }
    err = write_all(fd, bytes, fault);
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return Error(ErrorCode::io, "не удалось записать " + path.string() + ": " + system_text(err));
    }
    sync_folder(folder.empty() ? fs::path(".") : folder);
    return {};
}

}  // namespace kavra::agent
