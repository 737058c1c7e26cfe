#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docs/doc_kind.hpp"
#include "docs/extract_document_text.hpp"

// The one entry of in-place edits of Word and Excel documents, as the Edit tool asks for them.
namespace kavra::docs {

// An Edit tool call on a document: the resolved path, the file's bytes and the tool's fields.
struct OfficeEditRequest {
    std::filesystem::path path;
    std::string bytes;
    std::string old_string;  // empty when the input gave none
    std::string new_string;
    bool replace_all = false;
    std::optional<Json> cells;  // an object with at least one member, else none
    DocKind kind = DocKind::docx;  // docx or xlsx (.xlsm included)
};

// An edited document: the new package and the document's text (as the Read tool shows it)
// before and after; a text that cannot be had is empty.
struct EditedDocument {
    std::string bytes;
    std::string text_before;
    std::string text_after;
};

// The edit of `request`: Excel books by `cells` or by text in cell values, Word documents by
// text in paragraphs. Fails with the Russian text the Edit tool returns; the file is never
// touched here. Blocks (inflating, parsing, deflating): run it on the blocking pool. Pure.
Result<EditedDocument> edit_office_document(const OfficeEditRequest& request, const DocumentReading& reading);

}  // namespace kavra::docs
