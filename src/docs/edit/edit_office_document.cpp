/*
 * Sends an edit request to the cell, Excel text or Word text editor by its document kind, then
 * returns the new bytes with the document's text before and after. The edit runs first, and its
 * error ends the call before any text is extracted.
 */
#include "docs/edit/edit_office_document.hpp"

#include "docs/edit/cell_replace.hpp"
#include "docs/edit/cells.hpp"
#include "docs/edit/word_replace.hpp"

namespace kavra::docs {

namespace {

// The document's text as the Read tool gives it, or the empty text.
std::string edited_document_text(const std::filesystem::path& path, std::string_view bytes,
                                 const DocumentReading& reading)
{
    auto text = extract_document_text(path, bytes, reading);
    // A document whose text cannot be extracted gives an empty text here, so the edit itself still
    // succeeds.
    if (!text || !*text)
        return std::string();
    return std::move(**text);
}

Result<std::string> edited_package(const OfficeEditRequest& request)
{
    if (request.kind == DocKind::xlsx) {
        // In a book `cells` takes precedence, and the replacement strings are then ignored.
        if (request.cells)
            return edit_xlsx_cells(request.bytes, *request.cells);
        return replace_xlsx_text(request.bytes, request.old_string, request.new_string, request.replace_all);
    }
    if (request.cells)
        return Error("cells — только для книг Excel (.xlsx); в Word — old_string и new_string");
    if (request.old_string.empty())
        return Error("old_string пуст — укажите точный кусок текста, который нужно заменить");
    return replace_docx_text(request.bytes, request.old_string, request.new_string, request.replace_all);
}

}  // namespace

Result<EditedDocument> edit_office_document(const OfficeEditRequest& request, const DocumentReading& reading)
{
    auto bytes = edited_package(request);
    if (!bytes)
        return std::move(bytes).error();
    EditedDocument edited;
    edited.text_before = edited_document_text(request.path, request.bytes, reading);
    edited.text_after = edited_document_text(request.path, *bytes, reading);
    // The bytes are moved out last because `text_after` is extracted from them.
    edited.bytes = std::move(*bytes);
    return edited;
}

}  // namespace kavra::docs
