#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "docs/office_zip.hpp"
#include "docs/pdf_text.hpp"

// A document's text from its path and bytes: the one entry of the document reader.
namespace kavra::docs {

struct DocumentReading {
    PdfExtractor pdf;
    ZipBudget zip;
};

// None when the path names no document kind (the caller treats the file as an ordinary file);
// otherwise the document's text (Word, PowerPoint and PDF tidied; an empty Word text is a text),
// or an error whose message is "{path}: {why}" with the path as displayed text. Reads no file
// and keeps no state; blocks (inflating, parsing, the PDF child), so callers run it on the
// blocking pool.
Result<std::optional<std::string>> extract_document_text(const std::filesystem::path& path, std::string_view bytes,
                                                         const DocumentReading& reading);

// The blank PDF's message ("в PDF нет текста (похоже на скан — текст в картинках)").
extern const std::string_view pdf_scan_text;

}  // namespace kavra::docs
