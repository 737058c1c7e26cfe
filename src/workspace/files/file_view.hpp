#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docs/doc_kind.hpp"
#include "workspace/remote/remote_target.hpp"

// What the files panel's viewer shows of one file: its text, a picture, a PDF, a document's
// text, or the verdict that it is not text or too big. Whether a file is fetched at all is
// decided from its name and size first, so a big file is never read or copied.
namespace kavra::workspace::files {

inline constexpr std::uint64_t image_limit_bytes = std::uint64_t{10} * 1024 * 1024;
inline constexpr std::uint64_t pdf_limit_bytes = std::uint64_t{30} * 1024 * 1024;
inline constexpr std::uint64_t document_limit_bytes = std::uint64_t{20} * 1024 * 1024;
inline constexpr std::uint64_t text_limit_bytes = std::uint64_t{256} * 1024;

struct FileView {
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::string> text;
    bool binary = false;
    bool too_big = true;
    std::optional<std::string> image;
    std::optional<std::string> pdf;
    std::optional<std::string> document;
};

// {path, size, text, binary, tooBig, image} and then `pdf` or `document` when present.
OrderedJson file_view_json(const FileView& view);

// The MIME type of a picture's extension (compared in lower case), or none.
std::optional<std::string_view> image_mime(std::string_view name);

// Whether a file of this name and size is fetched whole.
bool read_whole_file(std::string_view name, std::uint64_t size);

// The most bytes a fetch of this name may bring (the largest limit that lets it be fetched).
std::uint64_t fetch_limit(std::string_view name, std::uint64_t size);

// The Office kind whose text the viewer asks the documents service for, when the name has one
// and the size allows it.
std::optional<docs::DocKind> viewer_document_kind(std::string_view name, std::uint64_t size);

// What the documents service answered for the content: the text (none counts as empty), or a
// failure whose text is dropped.
using ExtractedText = Result<std::optional<std::string>>;

// The view of a file; the first rule that applies wins. `content` is none when the file was not
// fetched; `extracted` is the service's answer when one was asked for.
FileView build_file_view(std::string_view name, std::string display_path, std::uint64_t size,
                         const std::optional<std::string>& content, const ExtractedText* extracted);

// The view of something that is no regular file (FIFO, socket, device): not a text file.
FileView not_text_view(std::string display_path, std::uint64_t size);

// What was fetched of a file before its view is built.
struct FetchedFile {
    std::string name;  // for the extension tests: the local path or the remote POSIX path
    std::uint64_t size = 0;
    // None when the file is not fetched, or when it grew past its limit while it was read:
    // the view is then the too-big form.
    std::optional<std::string> content;
    bool regular = true;  // false: a FIFO, socket or device, never read
};

// Fails with "не удалось открыть {path}: {error}", "{path} — папка" or
// "не удалось прочитать {path}: {error}". Blocking.
Result<FetchedFile> read_file_local(const std::string& path);

// Fails with the runner's text, "{path} — папка", "на сервере нет файла {path}" or
// "не удалось прочитать {path} на сервере: {stderr}". Blocking.
Result<FetchedFile> read_file_remote(const RemotePath& file, std::chrono::milliseconds limit);

}  // namespace kavra::workspace::files
