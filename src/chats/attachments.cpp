#include "chats/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace kavra::chats {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads at most one byte past the limit, so a huge or growing file costs no more than that.
Result<CappedFile> read_capped(int fd)
{
    CappedFile file;
    std::array<char, 65536> chunk;
    for (;;) {
        std::size_t room = attachment_limit_bytes + 1 - file.bytes.size();
        ssize_t n = ::read(fd, chunk.data(), std::min(room, chunk.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(ErrorCode::io, system_text(errno));
        }
        if (n == 0)
            break;
        file.bytes.append(chunk.data(), static_cast<std::size_t>(n));
        if (file.bytes.size() > attachment_limit_bytes) {
            file.bytes.clear();
            file.bytes.shrink_to_fit();
            file.too_big = true;
            break;
        }
    }
    return file;
}

bool strictly_below(const std::filesystem::path& inner, const std::filesystem::path& folder)
{
    auto i = inner.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
        if (i == inner.end() || *i != *f)
            return false;
    }
    return i != inner.end();
}

// The canonical form of `path` when it names a regular file strictly inside `folder`.
std::optional<std::filesystem::path> inside(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec || !strictly_below(canonical, folder))
        return std::nullopt;
    if (!std::filesystem::is_regular_file(canonical, ec) || ec)
        return std::nullopt;
    return canonical;
}

bool has_dot_dot(const std::filesystem::path& path)
{
    for (const auto& part : path) {
        if (part == "..")
            return true;
    }
    return false;
}

Error outside_error(const Attachment& attachment)
{
    return Error(ErrorCode::failed, "вложение «" + attachment.name + "» лежит вне папки вложений приложения");
}

}  // namespace

Result<CappedFile> read_file_capped(const std::filesystem::path& path)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return Error(errno == ENOENT ? ErrorCode::not_found : ErrorCode::io, system_text(errno));
    return read_capped(fd.get());
}

Result<std::optional<std::filesystem::path>> resolve_attachment(const std::filesystem::path& folder,
                                                                const Attachment& attachment)
{
    using Found = std::optional<std::filesystem::path>;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return Error(ErrorCode::io, "папка вложений: " + ec.message());
    auto canonical_folder = std::filesystem::canonical(folder, ec);
    if (ec)
        return Error(ErrorCode::io, "папка вложений: " + ec.message());

    std::filesystem::path path(attachment.path);
    bool missing = false;
    if (path.empty()) {
        missing = true;
    } else {
        auto canonical = std::filesystem::canonical(path, ec);
        if (!ec) {
            if (strictly_below(canonical, canonical_folder) && std::filesystem::is_regular_file(canonical, ec) && !ec)
                return Found(canonical);
        } else if (ec == std::errc::no_such_file_or_directory) {
            missing = true;
        } else {
            return Error(ErrorCode::io, "вложение «" + attachment.name + "»: " + ec.message());
        }
    }

    // Records may still carry an older location of the folder: the same file name here counts.
    bool parent_named_attachments = path.parent_path().filename() == "attachments";
    if (parent_named_attachments && path.has_filename()) {
        if (auto found = inside(canonical_folder / path.filename(), canonical_folder))
            return Found(*found);
    }

    if (missing) {
        auto parent = path.parent_path();
        bool in_folder = path.is_absolute() && (parent == folder || parent == canonical_folder) && !has_dot_dot(path);
        if (parent_named_attachments || in_folder)
            return Found();
    }
    return outside_error(attachment);
}

Result<std::optional<std::string>> read_attachment(const std::filesystem::path& folder, const Attachment& attachment)
{
    using Bytes = std::optional<std::string>;
    auto resolved = resolve_attachment(folder, attachment);
    if (!resolved)
        return std::move(resolved).error();
    if (!*resolved)
        return Bytes();

    // Open exactly what was checked: a link swapped in since then is refused, and the
    // descriptor itself must still be a regular file.
    Descriptor fd(::open((*resolved)->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        int e = errno;
        if (e == ELOOP)
            return outside_error(attachment);
        return Error(ErrorCode::io, "вложение «" + attachment.name + "»: " + system_text(e));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Error(ErrorCode::io, "вложение «" + attachment.name + "»: " + system_text(errno));
    if (!S_ISREG(info.st_mode))
        return outside_error(attachment);

    auto file = read_capped(fd.get());
    if (!file)
        return Error(ErrorCode::io, "вложение «" + attachment.name + "»: " + file.error().message);
    if (file->too_big)
        return Error(ErrorCode::failed, "вложение «" + attachment.name + "» больше 50 МБ");
    return Bytes(std::move(file->bytes));
}

}  // namespace kavra::chats
