/*
 * Turns an Edit call into a prepared write and changes nothing on disk itself. The target path
 * decides the route: editable documents go to the documents service with their bytes and the
 * requested change, other files are decoded and searched as text here. Both routes read the file
 * through the given file operations and compare it with the read stamps, but a failed comparison
 * stops a document edit and merely turns off the later stamp for a text edit. The result carries
 * the text before and after, from which a diff can be made.
 */
#include "agent/tools/files/edit_tool.hpp"

#include <system_error>

#include "agent/runtime/agent_services.hpp"

#include "agent/tools/file_ops.hpp"
#include "agent/tools/files/edit_match.hpp"
#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/missing_path_hint.hpp"
#include "agent/tools/files/not_found_report.hpp"
#include "agent/tools/files/read_before_write.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/read_stamps.hpp"
#include "core/store.hpp"
#include "docs/edit/edit_office_document.hpp"

namespace kavra::agent {

namespace {

const std::string new_string_missing =
    "не задано поле «new_string» — это текст, который встанет на место old_string; чтобы удалить old_string, "
    "передайте пустую строку: \"new_string\": \"\"";

const std::string cells_hint = "задайте cells — ячейки по адресам, например " + Json{{"B3", 42}, {"B4", "=SUM(B2:B3)"}}.dump()
                               + ", или old_string и new_string — замену текста в ячейке";

// A null or an empty object counts as not given, so a call that fills in every field can still
// edit a text file through old_string. A value of another type does count as given.
bool cells_given(const Json& input)
{
    const Json* cells = input_field(input, "cells");
    if (!cells || cells->is_null())
        return false;
    return !(cells->is_object() && cells->empty());
}

// A Word document or an Excel book, changed in place by the documents service: the file is
// read and must have been read by the run first; then the fields.
boost::asio::awaitable<Result<PreparedWrite>> edit_office_file(const Json& input, const FileOps& files,
                                                               const ReadStamps& stamps, Documents* documents,
                                                               const std::filesystem::path& path, docs::DocKind kind)
{
    const std::string shown = path_display_string(path);
    auto bytes = co_await files.read(path);
    if (!bytes) {
        if (bytes.error().kind == FileErrorKind::not_found)
            co_return Error("файла нет: " + shown + " (новый документ создаёт Write)");
        // Errors that refused_change recognises are answered with its own text; the rest get the
        // general "could not open" text with the reason.
        if (auto refused = refused_change(bytes.error(), shown))
            co_return std::move(*refused);
        co_return Error("не удалось открыть " + shown + ": " + file_error_text(bytes.error()));
    }
    // Unlike in a text edit, a failed check ends the call here, before the fields are looked at.
    auto allowed = co_await check_read_before_write(files, path, stamps);
    if (!allowed)
        co_return std::move(allowed).error();

    docs::OfficeEditRequest request;
    request.path = path;
    request.kind = kind;
    // Missing fields become empty strings here, so the checks below go back to the input to tell a
    // missing field from an empty one.
    request.old_string = std::string(input_string_field(input, "old_string").value_or(std::string_view()));
    request.new_string = std::string(input_string_field(input, "new_string").value_or(std::string_view()));
    request.replace_all = input_flag(input, "replace_all");
    const Json* cells = input_field(input, "cells");
    // Non-empty cells take precedence, and the checks of old_string and new_string are then
    // skipped. Anything else in cells falls through to the text replacement.
    if (cells && cells->is_object() && !cells->empty()) {
        request.cells = *cells;
    } else if (input_field(input, "old_string")) {
        // Must come before the next two checks: for a book with both strings empty they would
        // complain of a missing or an equal new_string, while the useful answer is how to give
        // cells.
        if (kind == docs::DocKind::xlsx && request.old_string.empty() && request.new_string.empty())
            co_return Error(cells_hint);
        if (!input_string_field(input, "new_string"))
            co_return Error(new_string_missing);
        if (request.old_string == request.new_string)
            co_return Error("old_string и new_string совпадают — менять нечего");
    } else {
        co_return Error(kind == docs::DocKind::xlsx ? cells_hint : std::string("не задано поле «old_string»"));
    }

    // Checked after the fields, so a malformed call gets its own error even when there is no
    // service.
    if (!documents)
        co_return Error("правка документов пока недоступна");
    // The bytes are moved out, so they must not be used below this line.
    request.bytes = std::move(*bytes);
    auto edited = co_await documents->edit_office(std::move(request));
    if (!edited)
        co_return std::move(edited).error();
    PreparedWrite write;
    write.path = path;
    // For a document, content and previous hold extracted text, while document_bytes holds the
    // edited package itself.
    write.content = std::move(edited->text_after);
    write.previous = std::move(edited->text_before);
    write.document_bytes = std::move(edited->bytes);
    write.document_kind = kind;
    // The read check above has passed, or this point would not be reached.
    write.record_stamp = true;
    co_return write;
}

}  // namespace

boost::asio::awaitable<Result<PreparedWrite>> edit_tool(const Json& input, const FileOps& files, const ReadStamps& stamps,
                                                        Documents* documents)
{
    auto target = text_write_target(input, files);
    if (!target)
        co_return std::move(target).error();
    // A local copy in this coroutine's frame: edit_office_file takes the path by reference and
    // needs it to live until the awaited call ends.
    const std::filesystem::path path = std::move(*target);
    const std::string shown = path_display_string(path);
    if (const auto kind = editable_document_kind(path))
        co_return co_await edit_office_file(input, files, stamps, documents, path, *kind);

    // Comes before the old_string check, so a call with cells alone learns that cells are for
    // books rather than that old_string is missing.
    if (cells_given(input))
        co_return Error("cells — только для книг Excel (.xlsx); в остальных файлах — old_string и new_string");

    const auto old_field = input_string_field(input, "old_string");
    if (!old_field)
        co_return Error("не задано поле «old_string»");
    const auto new_field = input_string_field(input, "new_string");
    if (!new_field)
        co_return Error(new_string_missing);
    const std::string old_text(*old_field);
    const std::string new_text(*new_field);
    // The fields are settled before the file is read, so a call that changes nothing costs no file
    // access.
    if (old_text == new_text)
        co_return Error("old_string и new_string совпадают — менять нечего");

    auto bytes = co_await files.read(path);
    if (!bytes) {
        // The hint about a missing path is added only when the file operations are local.
        if (bytes.error().kind == FileErrorKind::not_found)
            co_return Error("файла нет: " + shown + " (новый файл создаёт Write)"
                            + (files.is_local() ? missing_path_hint(path) : std::string()));
        if (auto refused = refused_change(bytes.error(), shown))
            co_return std::move(*refused);
        co_return Error("не удалось открыть " + shown + ": " + file_error_text(bytes.error()));
    }

    // A text file the run has not read (or that changed) is still edited; only the stamp
    // after the write is skipped, so a later Write asks for a Read.
    const bool record_stamp = static_cast<bool>(co_await check_read_before_write(files, path, stamps));

    auto decoded = decode_file_bytes(shown, *bytes);
    if (!decoded)
        co_return std::move(decoded).error();
    // Writing the text back would turn every character of another encoding into U+FFFD.
    if (!decoded->valid_utf8)
        co_return Error(shown
                        + " не в кодировке UTF-8 — Edit его не меняет, чтобы не испортить остальные символы; "
                          "перекодируйте файл командой (например, iconv -f cp1251 -t utf-8) или правьте его командой в Bash");
    // An empty old_string would otherwise end as "not found" and bring a misleading report. A
    // missing, binary or non-UTF-8 file is reported before this.
    if (old_text.empty())
        co_return Error("old_string пуст — укажите точный кусок текста, который нужно заменить");

    const std::string& text = decoded->text;
    const bool crlf = uses_crlf(text);
    // The new text takes the file's prevailing line ends: in a CRLF file "x\ny" goes in as
    // "x\r\ny". The old text stays as given, since find_edit_match tries its CRLF form itself.
    const std::string replacement = crlf ? to_crlf(new_text) : new_text;
    const bool replace_all = input_flag(input, "replace_all");

    EditMatch match = find_edit_match(text, old_text, replacement, replace_all);
    if (match.kind == EditMatch::Kind::not_found) {
        // A second search for old text copied with line numbers, made only when the first found
        // nothing, so a file that really contains such prefixes is matched as it is. Old "
        // 12\tfoo" with new "  12\tbar" then replaces "foo" with "bar".
        if (auto stripped_old = strip_read_line_numbers(old_text)) {
            std::string stripped_new = replacement;
            // The new text loses its prefixes only if all its non-empty lines have them; a plain
            // "bar" stays. Stripping joins lines with "\n", so CRLF has to be put back.
            if (auto stripped = strip_read_line_numbers(replacement))
                stripped_new = crlf ? to_crlf(*stripped) : *stripped;
            match = find_edit_match(text, *stripped_old, stripped_new, replace_all);
        }
    }
    // Tested after both searches, so an ambiguity found without the line numbers is reported too.
    if (match.kind == EditMatch::Kind::refused)
        co_return Error(match.text);
    // The report is given the old text as it was sent, not the stripped one.
    if (match.kind == EditMatch::Kind::not_found)
        co_return Error(not_found_report(text, old_text));

    PreparedWrite write;
    write.path = path;
    // The byte-order mark stays on the file, and the text before carries it too, so undo
    // gives the same bytes back.
    const std::string mark = decoded->has_bom ? std::string(utf8_bom) : std::string();
    write.content = mark + match.text;
    write.previous = mark + text;
    write.record_stamp = record_stamp;
    co_return write;
}

}  // namespace kavra::agent
