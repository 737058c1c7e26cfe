/*
 * Decides how an attachment is shown to a model and builds that form. The checks run in a fixed
 * order: missing file, image, oversized file, binary data, and last the fenced text. Each check
 * that stops the work returns a note with the file's name, so the model still learns that
 * something was attached.
 */
#include "llm/attachment_block.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "llm/base64.hpp"
#include "llm/image_mime.hpp"

namespace kavra::llm {

namespace {

std::string shown_name(const Attachment& attachment)
{
    std::string_view name = text::trim(attachment.name);
    return name.empty() ? std::string("файл") : std::string(name);
}

// Stored MIME types of text files that are too large to inline.
bool is_text_mime(std::string_view mime)
{
    static constexpr std::array<std::string_view, 7> kinds{"json", "xml",  "javascript", "yaml",
                                                           "toml", "csv", "sql"};
    if (mime.starts_with("text/"))
        return true;
    // A match anywhere in the type is enough, so "application/ld+json" counts through "json".
    return std::any_of(kinds.begin(), kinds.end(),
                       [&](std::string_view kind) { return mime.find(kind) != std::string_view::npos; });
}

// A fence one backquote longer than the longest run inside the text, and at least three.
std::string fence_for(std::string_view body)
{
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : body) {
        // Any other character resets the run: a text with runs of two and four backquotes gives
        // longest 4 and a fence of five, which the text cannot close early.
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

}  // namespace

AttachmentForm attachment_block(const Attachment& attachment, std::optional<std::string_view> bytes)
{
    const std::string name = shown_name(attachment);
    if (!bytes)
        return "[файл «" + name + "» не найден]";
    // Tested before the text limit, so a 3 MB picture is sent and not refused as a large text.
    if (auto mime = sniff_image_mime(*bytes)) {
        if (bytes->size() > kMaxImageBytes)
            return "[картинка «" + name + "» больше 20 МБ — не отправлена]";
        return Image{base64_encode(*bytes), std::string(*mime)};
    }
    if (bytes->size() > kMaxInlineTextBytes) {
        // The stored type only picks the wording of the note; the file is left out either way.
        if (is_text_mime(attachment.mime))
            return "[файл «" + name + "» больше 512 КБ — не отправлен]";
        return "[файл «" + name + "» не поддерживается этим провайдером]";
    }
    std::string_view body = *bytes;
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    // NUL is valid UTF-8, so it needs a test of its own.
    if (body.find('\0') != std::string_view::npos || !text::is_valid_utf8(body))
        return "[файл «" + name + "» не поддерживается этим провайдером]";
    // Trailing line ends go, so exactly one newline stands before the closing fence.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.remove_suffix(1);
    const std::string fence = fence_for(body);
    std::string out = "Файл «" + name + "»:\n";
    // The last 2 stands for the newlines after the opening fence and after the body.
    out.reserve(out.size() + body.size() + 2 * fence.size() + 2);
    out += fence;
    out += '\n';
    out += body;
    out += '\n';
    out += fence;
    return out;
}

}  // namespace kavra::llm
