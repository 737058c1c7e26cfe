#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "docs/zip_writer.hpp"

// A new Excel workbook from text that describes tables: Markdown tables, tab-separated lines and
// comma- or semicolon-separated lines, mixed line by line, with "# " and "## " lines starting
// sheets. Number-like cells become numbers, "=..." cells formulas, the rest text; a Markdown
// table with a separator line gets a bold header row frozen at the top.
namespace kavra::docs {

struct XlsxSheet {
    std::string name;  // as titled, before the workbook's naming rules
    std::vector<std::vector<std::string>> rows;
    bool header = false;
};

// The fields of a comma- or semicolon-separated line: double quotes group (two in quotes give
// one), the delimiter outside quotes ends a field, each field trimmed.
std::vector<std::string> split_delimited_line(std::string_view line, char delimiter);

// The sheets the lines of `text` describe, in order; at least one. A line with a ";" outside
// quotes is split at semicolons, so the decimal comma of "альфа;1 234,5" stays in its number;
// any other line without a tab at commas.
std::vector<XlsxSheet> read_xlsx_sheets(std::string_view text);

// The names the workbook gives its sheets: without []:*?/\, at most 31 characters, trimmed and
// without apostrophes at the ends; an empty name, or one an earlier sheet already has (letter
// case aside, as Excel compares), becomes "Лист{position}", with " (2)", " (3)" … when that too
// is taken.
std::vector<std::string> xlsx_sheet_names(const std::vector<XlsxSheet>& sheets);

// The column letters of a 0-based column index: 0 gives A, 26 AA, 702 AAA.
std::string xlsx_column_letters(std::size_t index);

// The parts of the package, in the order they are stored: [Content_Types].xml, _rels/.rels,
// xl/workbook.xml, xl/_rels/workbook.xml.rels, xl/styles.xml, then xl/worksheets/sheet{N}.xml.
std::vector<ZipPart> xlsx_parts(std::string_view text);

// The package bytes, or the ZIP writer's failure text. Entries are dated `written`. Blocks;
// pure.
Result<std::string> tables_to_xlsx(std::string_view text,
                                   std::chrono::system_clock::time_point written = std::chrono::system_clock::now());

}  // namespace kavra::docs
