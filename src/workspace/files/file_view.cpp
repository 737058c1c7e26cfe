/*
 * Reads a local or remote file within size limits and turns it into what a viewer can show: an
 * image, a PDF, extracted document text, plain text, or just the facts about it. Both readers
 * first learn the file's type and size, then ask `fetch_limit` whether and how far to read, and
 * leave the content unset when it is not worth fetching. `build_file_view` applies the same name
 * and size tests to that content, so the two must change together. `file_view_json` writes the
 * result out.
 */
#include "workspace/files/file_view.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/decimal.hpp"
#include "core/system_reason.hpp"
#include "core/text.hpp"
#include "core/url_encoding.hpp"
#include "llm/base64.hpp"
#include "workspace/files/files_text.hpp"
#include "workspace/files/regular_file.hpp"
#include "workspace/remote/remote_run.hpp"
#include "core/shell_quote.hpp"

namespace kavra::workspace::files {

OrderedJson file_view_json(const FileView& view)
{
    OrderedJson json = OrderedJson::object();
    json["path"] = view.path;
    json["size"] = view.size;
    // An absent text or image is written as null, while `pdf` and `document` below are left out
    // altogether when unset.
    json["text"] = view.text ? OrderedJson(*view.text) : OrderedJson(nullptr);
    json["binary"] = view.binary;
    json["tooBig"] = view.too_big;
    json["image"] = view.image ? OrderedJson(*view.image) : OrderedJson(nullptr);
    if (view.pdf)
        json["pdf"] = *view.pdf;
    if (view.document)
        json["document"] = *view.document;
    return json;
}

std::optional<std::string_view> image_mime(std::string_view name)
{
    std::string_view extension = extension_of(name);
    if (extension.empty() || !text::is_valid_utf8(extension))
        return std::nullopt;
    std::string lower = text::to_lower(extension);
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"bmp", "image/bmp"},   {"webp", "image/webp"},   {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},
    };
    // The returned view points into the static table, so it stays valid after the call. "PNG" and
    // "png" give the same type.
    for (const auto& [ext, mime] : types)
        if (lower == ext)
            return mime;
    return std::nullopt;
}

namespace {

bool is_pdf_name(std::string_view name)
{
    return text::equals_ascii_nocase(extension_of(name), "pdf");
}

bool is_office_kind(std::optional<docs::DocKind> kind)
{
    return kind && (*kind == docs::DocKind::docx || *kind == docs::DocKind::xlsx || *kind == docs::DocKind::pptx);
}

}  // namespace

// Kinds that `doc_kind` knows beyond docx, xlsx and pptx are refused here, as is a document over
// the limit.
std::optional<docs::DocKind> viewer_document_kind(std::string_view name, std::uint64_t size)
{
    auto kind = docs::doc_kind(std::filesystem::path(std::string(name)));
    if (!is_office_kind(kind) || size > document_limit_bytes)
        return std::nullopt;
    return kind;
}

// The largest limit among the kinds whose name and size tests the file passes, or 0 when it passes
// none. A small image passes both the image and the text test and gets the larger of the two
// limits, so the reader never stops short of what a later branch of `build_file_view` could use.
std::uint64_t fetch_limit(std::string_view name, std::uint64_t size)
{
    std::uint64_t limit = 0;
    if (image_mime(name) && size <= image_limit_bytes)
        limit = std::max(limit, image_limit_bytes);
    if (is_pdf_name(name) && size <= pdf_limit_bytes)
        limit = std::max(limit, pdf_limit_bytes);
    if (viewer_document_kind(name, size))
        limit = std::max(limit, document_limit_bytes);
    if (size <= text_limit_bytes)
        limit = std::max(limit, text_limit_bytes);
    return limit;
}

bool read_whole_file(std::string_view name, std::uint64_t size)
{
    return fetch_limit(name, size) > 0;
}

FileView not_text_view(std::string display_path, std::uint64_t size)
{
    FileView view;
    view.path = std::move(display_path);
    view.size = size;
    view.binary = true;
    view.too_big = false;
    return view;
}

FileView build_file_view(std::string_view name, std::string display_path, std::uint64_t size,
                         const std::optional<std::string>& content, const ExtractedText* extracted)
{
    FileView view;
    view.path = std::move(display_path);
    view.size = size;
    // Without content the view keeps its path and size, and the other fields stay at their
    // defaults.
    if (!content)
        return view;
    // Images are tried before text, so an svg within the image limit is shown as a picture; a
    // larger one falls through to the text test.
    if (auto mime = image_mime(name); mime && size <= image_limit_bytes) {
        view.image = "data:" + std::string(*mime) + ";base64," + llm::base64_encode(*content);
        view.binary = true;
        view.too_big = false;
        return view;
    }
    // The name alone is not enough: a ".pdf" file whose content does not begin with "%PDF" goes on
    // to the tests below.
    if (is_pdf_name(name) && size <= pdf_limit_bytes && content->starts_with("%PDF")) {
        view.pdf = llm::base64_encode(*content);
        view.binary = true;
        view.too_big = false;
        return view;
    }
    // A missing or failed extraction falls through to the text test. One that succeeded without
    // yielding any text still counts as a document, with an empty text.
    if (auto kind = viewer_document_kind(name, size); kind && extracted && *extracted) {
        view.text = extracted->value().value_or(std::string());
        view.document = std::string(docs::doc_kind_name(*kind));
        view.too_big = false;
        return view;
    }
    // Both sizes are checked because `size` was taken before the read, and the content may have
    // been fetched under a larger limit than the text one.
    if (size <= text_limit_bytes && content->size() <= text_limit_bytes) {
        std::string_view bytes = *content;
        // The UTF-8 byte order mark is not part of the shown text; `view.size` still counts it.
        if (bytes.starts_with("\xEF\xBB\xBF"))
            bytes.remove_prefix(3);
        view.too_big = false;
        view.text = shown_text(bytes);
        view.binary = !view.text;
        return view;
    }
    return view;
}

Result<FetchedFile> read_file_local(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since building the message may change `errno`.
        const int failed = errno;
        return Error("не удалось открыть " + path + ": " + system_reason(failed));
    }
    if (S_ISDIR(st.st_mode))
        return Error(path + " — папка");
    FetchedFile fetched;
    fetched.name = path;
    fetched.size = static_cast<std::uint64_t>(st.st_size);
    // Decided before anything is opened: a FIFO or device has no meaningful size and could block
    // the reader.
    if (!S_ISREG(st.st_mode)) {
        fetched.regular = false;
        fetched.size = 0;
        return fetched;
    }
    if (!read_whole_file(path, fetched.size))
        return fetched;
    auto file = read_regular_file(path, fetch_limit(path, fetched.size));
    if (!file)
        return Error("не удалось прочитать " + path + ": " + file.error().message);
    // Swapped for something else between the two looks: judged as what was opened.
    if (!file->regular) {
        fetched.regular = false;
        return fetched;
    }
    // The file grew past the limit after `stat`, so it is reported without content, as one that
    // was too large from the start.
    if (file->too_big)
        return fetched;
    fetched.content = std::move(file->bytes);
    return fetched;
}

Result<FetchedFile> read_file_remote(const RemotePath& file, std::chrono::milliseconds limit)
{
    const std::string quoted = sh_quote(file.path);
    // "s" for something that exists but is no regular file: `wc` or `cat` would wait on a FIFO.
    auto probe = run_remote_blocking(file.target,
                                     "p=" + quoted + "; if [ -d \"$p\" ]; then echo d; elif [ -f \"$p\" ]; then echo f; "
                                                     "wc -c < \"$p\"; elif [ -e \"$p\" ]; then echo s; else echo n; fi",
                                     limit);
    if (!probe)
        return std::move(probe).error();
    std::string decoded = to_well_formed_utf8(probe->stdout_bytes);
    auto lines = split_lines(decoded);
    std::string_view verdict = text::trim(lines.front());
    if (verdict == "d")
        return Error(file.path + " — папка");
    FetchedFile fetched;
    fetched.name = file.path;
    if (verdict == "s") {
        fetched.regular = false;
        return fetched;
    }
    if (verdict != "f")
        return Error("на сервере нет файла " + file.path);
    // Trimmed because some versions of `wc` pad the count with spaces. A size that does not read
    // counts as 0, so the file is still fetched, up to the limit for its name.
    fetched.size = lines.size() > 1 ? parse_unsigned<std::uint64_t>(text::trim(lines[1])).value_or(0) : 0;
    if (!read_whole_file(file.path, fetched.size))
        return fetched;
    // Stopped one byte past the limit: a file that grew since the size line is not copied whole.
    const std::uint64_t cap = fetch_limit(file.path, fetched.size) + 1;
    // `--` keeps a path beginning with "-" from being taken as an option.
    auto cat = run_remote_blocking(file.target, "cat -- " + quoted, limit, static_cast<std::size_t>(cap), OverCap::stop);
    if (!cat)
        return std::move(cat).error();
    // Must come before the status check: a `cat` stopped at the cap may not end with status 0, and
    // that means a file too large to show, not a failed read. With a limit of 100 the cap is 101,
    // so 100 bytes pass and 101 do not.
    if (cat->cut || cat->stdout_bytes.size() >= cap)
        return fetched;
    if (cat->status != 0)
        return Error("не удалось прочитать " + file.path + " на сервере: " + std::string(text::trim(cat->stderr_text)));
    fetched.content = std::move(cat->stdout_bytes);
    return fetched;
}

}  // namespace kavra::workspace::files
