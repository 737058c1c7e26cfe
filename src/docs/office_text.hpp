#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "docs/office_zip.hpp"

// The text of Word, PowerPoint and Excel packages, as one text a language model reads: Word
// paragraphs and table rows as lines, slides under a header each in slide order, sheets as
// tab-separated rows under a header each. Pure functions of the bytes; they block while they
// inflate and walk the parts, so callers run them on the blocking pool.
namespace kavra::docs {

// Excel rows kept per sheet before the sheet is cut.
inline constexpr std::size_t sheet_row_limit = 2000;

// The text of one Word ("w:") or DrawingML ("a:") part: paragraphs and table rows as lines,
// table cells joined with " | ", breaks and tabs kept, each line trimmed at its end. A
// malformed part gives what came before the fault.
std::string collect_xml_text(std::string_view xml, std::string_view prefix);

// Lines trimmed at their ends, at most one blank line in a row, the whole trimmed.
std::string tidy_document_text(std::string_view text);

// Each fails with the Russian message (no path prefix): the package's own refusal
// (`not_office_text`, a budget) or the kind's "no text" message.
Result<std::string> word_text(std::string_view bytes, const ZipBudget& budget = {});
Result<std::string> presentation_text(std::string_view bytes, const ZipBudget& budget = {});
Result<std::string> workbook_text(std::string_view bytes, const ZipBudget& budget = {});

}  // namespace kavra::docs
