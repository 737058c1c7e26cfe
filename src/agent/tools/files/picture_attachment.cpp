/*
 * Writes picture bytes into a folder under a sanitized, randomly prefixed name and returns the
 * record describing the stored file. The size check comes first, so an oversized picture leaves
 * nothing on disk, and the record is filled only after the write succeeds.
 */
#include "agent/tools/files/picture_attachment.hpp"

#include "chats/attachments.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace {

// Letters and digits of any script, ".", "-" and "_" stay; everything else becomes "_", so
// the stored name never holds a separator or a control character.
std::string safe_name(std::string_view name)
{
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto c = text::decode_at(name, pos);
        const bool keep = c.valid
                          && (text::is_letter(c.value) || text::is_digit(c.value) || c.value == U'.' || c.value == U'-'
                              || c.value == U'_');
        if (keep)
            out.append(name.substr(pos, c.length));
        else
            out.push_back('_');
        // Advancing by the decoded length keeps a multi-byte letter whole and turns a rejected
        // character into a single underscore: "a b/c.png" becomes "a_b_c.png".
        pos += c.length;
    }
    // A name that is empty or made only of dots carries nothing usable, so it is replaced.
    if (out.empty() || out.find_first_not_of('.') == std::string::npos)
        out = "file";
    return std::string(text::take_chars(out, 100));
}

}  // namespace

Result<chats::Attachment> save_picture_attachment(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view mime, std::string_view bytes)
{
    if (bytes.size() > chats::attachment_limit_bytes)
        return Error("файл «" + std::string(name) + "» больше 50 МБ");
    const std::filesystem::path target = folder / (random_id() + "-" + safe_name(name));
    auto written = write_atomic(target, bytes);
    if (!written)
        return Error(ErrorCode::io, "не удалось сохранить вложение " + std::string(name) + ": " + written.error().message);
    chats::Attachment attachment;
    attachment.path = path_display_string(target);
    // The record keeps the caller's name unchanged; only the path carries the sanitized form.
    attachment.name = std::string(name);
    attachment.mime = std::string(mime);
    attachment.size = bytes.size();
    return attachment;
}

}  // namespace kavra::agent
