/*
 * Picks the reader for a document by the kind its path names and hands it the bytes with the
 * matching half of `reading`: the ZIP budget for Office packages, the extractor for PDF. Whatever
 * error comes back leaves with the displayed path in front.
 */
#include "docs/extract_document_text.hpp"

#include "core/store.hpp"
#include "docs/doc_kind.hpp"
#include "docs/office_text.hpp"

namespace kavra::docs {

const std::string_view pdf_scan_text = "в PDF нет текста (похоже на скан — текст в картинках)";

namespace {

Result<std::string> pdf_document_text(std::string_view bytes, const PdfExtractor& extractor)
{
    // The signature must stand at the very first byte; anything else is refused before the
    // extractor runs.
    if (bytes.size() < 4 || bytes.substr(0, 4) != "%PDF")
        return Error(ErrorCode::corrupt_file, "это не PDF");
    auto text = pdf_text(bytes, extractor);
    if (!text)
        return text;
    // Tidied before the emptiness test, so pages that gave only spaces and line feeds count as a
    // scan too.
    std::string tidy = tidy_document_text(*text);
    if (tidy.empty())
        return Error(ErrorCode::not_found, std::string(pdf_scan_text));
    return tidy;
}

}  // namespace

Result<std::optional<std::string>> extract_document_text(const std::filesystem::path& path, std::string_view bytes,
                                                         const DocumentReading& reading)
{
    const auto kind = doc_kind(path);
    if (!kind)
        return std::optional<std::string>();
    Result<std::string> text = std::string();
    switch (*kind) {
    case DocKind::docx:
        text = word_text(bytes, reading.zip);
        break;
    case DocKind::pptx:
        text = presentation_text(bytes, reading.zip);
        break;
    case DocKind::xlsx:
        text = workbook_text(bytes, reading.zip);
        break;
    case DocKind::pdf:
        text = pdf_document_text(bytes, reading.pdf);
        break;
    }
    if (!text) {
        Error error = std::move(text).error();
        // Only the message is rewritten; the error code the reader chose stays.
        error.message = path_display_string(path) + ": " + error.message;
        return error;
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace kavra::docs
