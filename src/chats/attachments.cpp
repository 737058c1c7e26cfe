#include "chats/attachments.hpp"

#include <cerrno>
#include <system_error>

#include "core/user_file.hpp"

namespace kavra::chats {

namespace {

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
    auto read = read_user_file(path, attachment_limit_bytes);
    if (!read) {
        const UserFileError& failure = read.error();
        if (failure.fault == UserFileFault::missing && failure.error_number == ENOENT)
            return Error(ErrorCode::not_found, system_text(ENOENT));
        if (failure.fault == UserFileFault::folder)
            return Error(ErrorCode::io, system_text(EISDIR));
        // A device or FIFO: never read, it could block or never end.
        if (failure.fault == UserFileFault::not_regular)
            return Error(ErrorCode::io, system_text(EINVAL));
        return Error(ErrorCode::io, system_text(failure.error_number));
    }
    CappedFile file;
    if (read->over_cap)
        file.too_big = true;
    else
        file.bytes = std::move(read->bytes);
    return file;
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
    auto read = read_user_file(**resolved, attachment_limit_bytes, FollowLinks::no);
    if (!read) {
        const UserFileError& failure = read.error();
        if (failure.fault == UserFileFault::link || failure.fault == UserFileFault::folder
            || failure.fault == UserFileFault::not_regular)
            return outside_error(attachment);
        return Error(ErrorCode::io, "вложение «" + attachment.name + "»: " + system_text(failure.error_number));
    }
    if (read->over_cap)
        return Error(ErrorCode::failed, "вложение «" + attachment.name + "» больше 50 МБ");
    return Bytes(std::move(read->bytes));
}

}  // namespace kavra::chats
