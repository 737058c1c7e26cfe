/*
 * Copies of attached files are written into one folder under random names, then located and read
 * back from the records that name them. Saving derives the display name, the stored name and the
 * type before an atomic write; attach_local_file and save_attachment_checked put their checks in
 * front of save_attachment. Reading goes the other way: resolve_attachment turns a record's path
 * into a canonical one inside the folder, and read_attachment opens just that result. Files can
 * change between a check and a read, so type and size are tested again when the bytes are read.
 */
#include "chats/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/mime_table.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::chats {

namespace {

// Compares whole components rather than text, so "/a/files2/x" is not below "/a/files". Both paths
// must already be canonical, because links and ".." are not resolved here. Equal paths give false:
// a component of inner has to remain.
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
    // Resolving first means a link stored in the folder is judged by its target, so one pointing
    // elsewhere is refused.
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

// U+0080 to U+009F take two bytes in UTF-8, so this must be asked of decoded characters, not
// bytes.
bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_unsafe_in_file_name(char32_t c)
{
    switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
        return true;
    default:
        return is_control(c);
    }
}

// The characters of `text` (valid UTF-8) that `keep` accepts.
template<typename Keep>
std::string filter_chars(std::string_view text, Keep keep, std::string_view replacement)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto c = text::decode_at(text, pos);
        if (keep(c.value))
            out.append(text.substr(pos, c.length));
        else
            out.append(replacement);
        pos += c.length;
    }
    return out;
}

// Trims white space and dots from both ends.
std::string_view trim_spaces_and_dots(std::string_view text)
{
    auto drop = [](char32_t c) { return c == U'.' || text::is_white_space(c); };
    while (!text.empty()) {
        auto c = text::decode_at(text, 0);
        if (!drop(c.value))
            break;
        text.remove_prefix(c.length);
    }
    while (!text.empty()) {
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        // Continuation bytes have the top bits 10: for "é" (C3 A9) this moves from A9 back to C3.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto c = text::decode_at(text, start);
        if (start + c.length != text.size() || !drop(c.value))
            break;
        text.remove_suffix(c.length);
    }
    return text;
}

// Upper case is absent because attachment_mime lower-cases the type first.
bool is_type_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' || c == '-' || c == '.';
}

constexpr std::string_view octet_stream = "application/octet-stream";

}  // namespace

std::string attachment_file_name(std::string_view name)
{
    std::string valid = text::to_valid_utf8(name);
    std::string_view last = valid;
    if (auto cut = last.find_last_of("/\\"); cut != std::string_view::npos)
        last.remove_prefix(cut + 1);
    // Controls go before the trim, so white space hidden behind one is trimmed too.
    std::string visible = filter_chars(last, [](char32_t c) { return !is_control(c); }, "");
    std::string_view kept = text::take_chars(text::trim(visible), 200);
    if (kept.empty())
        return "файл";
    return std::string(kept);
}

std::string safe_attachment_name(std::string_view display_name)
{
    std::string valid = text::to_valid_utf8(display_name);
    std::string replaced = filter_chars(valid, [](char32_t c) { return !is_unsafe_in_file_name(c); }, "_");
    // A name of dots alone, such as "..", ends up empty here and becomes "file"; slashes have
    // already turned into "_".
    std::string safe(trim_spaces_and_dots(replaced));
    if (safe.empty())
        return "file";
    constexpr std::size_t max_chars = 100;
    if (text::char_count(safe) <= max_chars)
        return safe;
    if (auto dot = safe.rfind('.'); dot != std::string::npos) {
        std::string_view extension = std::string_view(safe).substr(dot + 1);
        const std::size_t k = text::char_count(extension);
        if (k >= 1 && k <= 16) {
            // The dot and extension are taken out of the 100 first: 120 characters before ".pdf"
            // give k = 3, so 96 are kept and 96 + 1 + 3 = 100. A plain cut would lose the
            // extension; one longer than 16 characters is treated as part of the name and gets
            // that cut below.
            std::string out(text::take_chars(std::string_view(safe).substr(0, dot), max_chars - 1 - k));
            out += '.';
            out += extension;
            return out;
        }
    }
    return std::string(text::take_chars(safe, max_chars));
}

std::string attachment_mime(std::string_view given, std::string_view display_name)
{
    // Parameters are dropped: "Text/Plain; charset=utf-8" ends up as "text/plain". Without a ";"
    // find gives npos and the whole text is kept.
    std::string_view head = given.substr(0, given.find(';'));
    std::string type = text::ascii_lower(text::trim(head));
    const auto slash = type.find('/');
    const bool looks_like_type = slash != std::string::npos && slash != 0 && slash + 1 != type.size()
                                 && std::all_of(type.begin(), type.end(), is_type_char);
    // The generic type says nothing about the content, so the extension is asked instead.
    if (looks_like_type && type != octet_stream)
        return type;
    return mime_for_name(display_name);
}

Result<Attachment> save_attachment(const std::filesystem::path& folder, std::string_view name,
                                   std::string_view mime, std::string_view bytes)
{
    std::string display = attachment_file_name(name);
    // The random id keeps files with the same name apart, so a new copy does not replace an
    // earlier one.
    std::filesystem::path target = folder / (random_id() + "-" + safe_attachment_name(display));
    if (auto written = write_atomic(target, bytes); !written)
        return Error(ErrorCode::io, "не удалось сохранить вложение «" + display + "»: " + written.error().message,
                     written.error().detail);
    Attachment attachment;
    attachment.path = path_display_string(target);
    // Has to come before the next line, which moves display away.
    attachment.mime = attachment_mime(mime, display);
    attachment.name = std::move(display);
    attachment.size = bytes.size();
    return attachment;
}

Result<Attachment> save_attachment_checked(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view mime, std::string_view bytes)
{
    if (bytes.size() > attachment_limit_bytes)
        return Error("файл «" + attachment_file_name(name) + "» больше 50 МБ");
    return save_attachment(folder, name, mime, bytes);
}

Result<Attachment> attach_local_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                                     const UserFileReader& read)
{
    std::string label = file_name_string(path);
    if (label.empty())
        label = path_display_string(path);
    auto failure = [&label](int error_number) {
        return Error(ErrorCode::io, "«" + label + "»: " + system_text(error_number));
    };
    auto too_big = [&label] { return Error("файл «" + label + "» больше 50 МБ"); };

    // The metadata first: a folder, a FIFO or an oversized file is refused before any byte
    // is read, so a sparse 50 GB file costs nothing.
    struct stat info {};
    // stat follows links, so a link to a regular file is accepted. ENOTDIR means a part of the
    // path before the last is not a folder, and counts as not found too.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Error(ErrorCode::not_found, "файл «" + label + "» не найден");
        return failure(errno);
    }
    if (S_ISDIR(info.st_mode))
        return Error("«" + label + "» — это папка, а не файл");
    if (!S_ISREG(info.st_mode))
        return Error("«" + label + "» — это не обычный файл");
    if (static_cast<std::uint64_t>(info.st_size) > attachment_limit_bytes)
        return too_big();

    // The file may have been swapped or grown since: the read checks both again.
    auto bytes = read(path, attachment_limit_bytes);
    if (!bytes) {
        const UserFileError& error = bytes.error();
        // Only a system fault leaves the switch, since its message comes from the error number;
        // the other faults have fixed texts matching those given above.
        switch (error.fault) {
        case UserFileFault::missing:
            return Error(ErrorCode::not_found, "файл «" + label + "» не найден");
        case UserFileFault::folder:
            return Error("«" + label + "» — это папка, а не файл");
        case UserFileFault::not_regular:
        case UserFileFault::link:
            return Error("«" + label + "» — это не обычный файл");
        case UserFileFault::system:
            break;
        }
        return failure(error.error_number);
    }
    if (bytes->over_cap)
        return too_big();
    return save_attachment_checked(folder, label, mime_for_name(label), bytes->bytes);
}

Result<CappedFile> read_file_capped(const std::filesystem::path& path)
{
    auto read = read_user_file(path, attachment_limit_bytes);
    if (!read) {
        const UserFileError& failure = read.error();
        // Only ENOENT gives not_found; a missing fault with another number reaches the last return
        // as an io error.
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

// Tries the recorded path first, then the same file name in the present folder, and only then
// decides between gone (an empty optional) and an error.
Result<std::optional<std::filesystem::path>> resolve_attachment(const std::filesystem::path& folder,
                                                                const Attachment& attachment)
{
    using Found = std::optional<std::filesystem::path>;
    std::error_code ec;
    // canonical fails on a path that does not exist, so the folder is created first.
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
            // An existing file elsewhere does not fail yet: a record from an older folder can
            // still match by name below.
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
    // "/old/attachments/1-a.txt" is looked up as "1-a.txt" in the present folder. has_filename
    // shuts out a path ending in a slash, whose parent_path has the same name but which names no
    // file.
    if (parent_named_attachments && path.has_filename()) {
        if (auto found = inside(canonical_folder / path.filename(), canonical_folder))
            return Found(*found);
    }

    if (missing) {
        auto parent = path.parent_path();
        // canonical could not resolve a missing path, so its parent is compared as written and
        // ".." is ruled out separately. A missing path elsewhere, or an empty one, is an error
        // instead of a lost file.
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
    // A lost file is not an error: the caller gets an empty optional.
    if (!*resolved)
        return Bytes();

    // Open exactly what was checked: a link swapped in since then is refused, and the
    // descriptor itself must still be a regular file.
    auto read = read_user_file(**resolved, attachment_limit_bytes, FollowLinks::no);
    if (!read) {
        // resolve_attachment has just found a regular file here, so these faults mean it was
        // replaced, and the record is refused as outside. A file deleted in between gives the io
        // error below, not an empty optional.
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
