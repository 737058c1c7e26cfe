/*
 * Replaces a whole file's content in two stages that meet in a PreparedWrite. The preflight
 * resolves the target, reads the bytes there now, applies the read-before-write check to an
 * existing file and fits new text to the old line ends and byte-order mark. The second stage takes
 * that value as it stands, measures the change, builds a package for Word or Excel, writes the
 * bytes and records the new stamp. An unset `previous` means that the file did not exist, and this
 * drives the undo record, the verb and the preview.
 */
#include "agent/tools/files/write_tool.hpp"

#include <system_error>

#include "agent/runtime/agent_services.hpp"
#include "agent/tools/file_ops.hpp"
#include "agent/tools/files/edit_diff.hpp"
#include "agent/tools/files/edit_match.hpp"
#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/number_lines.hpp"
#include "agent/tools/files/read_before_write.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/read_stamps.hpp"
#include "core/digest.hpp"
#include "core/store.hpp"

namespace kavra::agent {

namespace {

// 256 × 1024 bytes; a text of exactly this size still gets an undo record.
constexpr std::size_t undo_limit_bytes = 262'144;
// A run without a documents service (a bare test context) cannot build a package.
constexpr std::string_view no_document_builder_text = "создание документов пока недоступно";

}  // namespace

boost::asio::awaitable<Result<PreparedWrite>> write_preflight(const Json& input, const FileOps& files,
                                                              const ReadStamps& stamps, Documents* documents)
{
    auto target = text_write_target(input, files);
    if (!target)
        co_return std::move(target).error();
    const std::filesystem::path path = std::move(*target);
    const std::string shown = path_display_string(path);
    const auto content = input_string_field(input, "content");
    if (!content)
        co_return Error("не задано поле «content»");

    PreparedWrite write;
    write.path = path;
    write.content = std::string(*content);
    write.record_stamp = true;
    write.document_kind = editable_document_kind(path);

    auto bytes = co_await files.read(path);
    // A missing file is a creation: it returns with `previous` unset and skips the
    // read-before-write check, as there is no old content to have read. Every other read failure
    // ends the preflight with an error.
    if (!bytes) {
        if (bytes.error().kind == FileErrorKind::not_found)
            co_return write;
        if (bytes.error().kind == FileErrorKind::is_directory)
            co_return Error(shown + " — это папка");
        if (auto refused = refused_change(bytes.error(), shown))
            co_return std::move(*refused);
        co_return Error("не удалось открыть " + shown + ": " + file_error_text(bytes.error()));
    }
    auto stat = co_await files.stat(path);
    if (stat && stat->is_dir)
        co_return Error(shown + " — это папка");

    if (write.document_kind) {
        auto allowed = co_await check_read_before_write(files, path, stamps);
        if (!allowed)
            co_return std::move(allowed).error();
        // The old document's text is only what the change is measured against: the new package
        // is built from the content, so no line ends or byte-order mark carry over.
        write.previous = std::string();
        // `previous` already holds an empty string, so a failed extraction still counts as a
        // change to an existing file, not a creation. The bytes can be moved away because this
        // branch returns before the text decoding below.
        if (documents) {
            auto extracted = co_await documents->extract_text(path, std::move(*bytes));
            if (extracted && *extracted)
                write.previous = std::move(**extracted);
        }
        co_return write;
    }

    auto decoded = decode_file_bytes(shown, *bytes);
    if (!decoded)
        co_return std::move(decoded).error();
    auto allowed = co_await check_read_before_write(files, path, stamps);
    if (!allowed)
        co_return std::move(allowed).error();
    if (uses_crlf(decoded->text))
        write.content = to_crlf(write.content);
    // The mark goes in only when the content lacks it, so it is never doubled. `previous` gets it
    // back as well, so that the two texts compare alike from their first character.
    if (decoded->has_bom) {
        if (!write.content.starts_with(utf8_bom))
            write.content.insert(0, utf8_bom);
        write.previous = std::string(utf8_bom) + decoded->text;
    } else {
        write.previous = std::move(decoded->text);
    }
    // The text before holds U+FFFD where the file had other bytes: undo could not restore it.
    write.previous_restorable = decoded->valid_utf8;
    co_return write;
}

std::string write_preview(std::string_view before, std::string_view content)
{
    const auto old_lines = read_lines(before);
    const auto new_lines = read_lines(content);
    std::size_t d = 0;
    while (d < old_lines.size() && d < new_lines.size() && old_lines[d] == new_lines[d])
        ++d;
    const std::size_t start = d < 3 ? 0 : d - 3;
    std::string out;
    for (std::size_t i = start; i < new_lines.size() && i < start + 12; ++i) {
        std::string_view line = new_lines[i];
        while (line.ends_with('\r'))
            line.remove_suffix(1);
        append_numbered_line(out, i + 1, line);
    }
    return out;
}

boost::asio::awaitable<ToolOutcome> write_tool(const PreparedWrite& write, const FileOps& files, ReadStamps& stamps,
                                               Documents* documents)
{
    Json meta = edit_diff(write);
    // Undo has to put back the exact old bytes, which a lossy decoding or a document's extracted
    // text cannot give. A file that did not exist qualifies too, and its `before` is null rather
    // than an empty string.
    const bool undoable = files.is_local() && !write.document_kind && write.previous_restorable
                          && (!write.previous || write.previous->size() <= undo_limit_bytes);
    if (undoable) {
        Json undo = Json::object();
        undo["before"] = write.previous ? Json(*write.previous) : Json(nullptr);
        undo["afterHash"] = sha256_hex(write.document_bytes ? *write.document_bytes : write.content);
        meta["undo"] = std::move(undo);
    } else {
        meta["undo"] = nullptr;
    }

    const std::string shown = path_display_string(write.path);
    std::string bytes;
    if (write.document_bytes) {
        bytes = *write.document_bytes;
    } else if (write.document_kind) {
        if (!documents)
            co_return ToolOutcome::error(std::string(no_document_builder_text));
        auto built = co_await documents->build_office(std::string(docs::doc_kind_name(*write.document_kind)), write.content);
        if (!built)
            co_return ToolOutcome::error(built.error().message);
        bytes = std::move(*built);
    } else {
        bytes = write.content;
    }

    auto written = co_await files.write(write.path, std::move(bytes));
    if (!written)
        co_return ToolOutcome::error(written.error().message);

    if (write.record_stamp) {
        // The stat has to follow the write, so that the stamp recorded is the new file's and not
        // the replaced one's.
        auto stat = co_await files.stat(write.path);
        stamps.record(write.path, stat ? stat->modified : std::nullopt);
    }

    const std::string verb = write.previous ? "Изменён файл" : "Создан файл";
    const std::string preview = write_preview(write.previous ? std::string_view(*write.previous) : std::string_view(),
                                              write.content);
    co_return ToolOutcome::ok(verb + " " + shown + "\n" + preview, std::move(meta));
}

}  // namespace kavra::agent
