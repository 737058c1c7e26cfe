#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// The structure of an Excel book that in-place edits need: its sheets, its shared strings, and
// the rows and cells of a sheet with the byte spans of their elements, so an edit can replace or
// insert single elements and leave the rest of the part as it was.
namespace kavra::docs {

class OfficeZip;
struct XmlEvent;

// One sheet: its name as the workbook gives it and the name of its part in the package.
struct SheetEntry {
    std::string name;
    std::string path;
};

// A cell element of a sheet part. Offsets are byte positions in the part as read.
struct SheetCell {
    std::uint32_t column = 0;  // from 1
    std::uint32_t row = 0;     // from 1
    std::optional<std::string> style;  // the `s` attribute
    std::string type;                  // the `t` attribute; empty when absent
    // What the cell shows: a shared string resolved, a boolean as ИСТИНА or ЛОЖЬ, anything
    // else (numbers, inline strings, a formula's cached value) as stored.
    std::string value;
    std::optional<std::string> formula;  // the text of `f`; present (maybe empty) when `f` is
    bool formula_ref = false;            // `f` carries `ref`: the anchor of a shared or array formula
    std::size_t start = 0;               // before the element
    std::size_t end = 0;                 // after it
};

struct SheetRow {
    std::uint32_t number = 0;
    std::vector<SheetCell> cells;
    std::size_t start = 0;    // before the start tag
    std::size_t tag_end = 0;  // after the start tag (after the whole element when empty)
    std::size_t close = 0;    // before the closing tag (`tag_end` when empty)
    bool empty = false;       // written as an empty element
};

struct ByteSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

struct SheetCells {
    std::vector<SheetRow> rows;  // document order
    std::optional<std::size_t> sheet_data_end;  // before `</sheetData>`
    std::optional<ByteSpan> sheet_data_empty;   // an empty `<sheetData/>`
};

struct CellRef {
    std::uint32_t column = 0;
    std::uint32_t row = 0;
};

// The book's sheets in workbook order, each with the path its relationship gives. Fails with
// "в файле нет книги Excel" without `xl/workbook.xml`, "в книге нет листов" when no sheet has a
// relationship, or a budget text of the package. Blocks.
Result<std::vector<SheetEntry>> read_workbook_sheets(OfficeZip& zip);

// The texts of `xl/sharedStrings.xml` by index (rich-text runs joined). Broken XML ends the
// list where it breaks. Pure.
std::vector<std::string> read_shared_strings(std::string_view xml);

// The book's shared strings from xl/sharedStrings.xml; an empty list when the part is absent.
// Fails with the reader's budget texts.
Result<std::vector<std::string>> read_book_shared_strings(OfficeZip& zip);

// The rows and cells of a sheet part, with their spans. Broken XML ends the walk where it
// breaks; what came before is kept. Pure.
SheetCells read_sheet_cells(std::string_view xml, const std::vector<std::string>& shared_strings);

// `read_sheet_cells` fed one event of a walk at a time, so that a caller can do more in the same
// walk. With `keep_row`, only the rows it accepts are kept with their cells: it is asked once per
// row, in document order, with the row's number, and the rows it refuses cost no memory. The
// shared strings must outlive the reader.
class SheetCellsReader {
public:
    explicit SheetCellsReader(const std::vector<std::string>& shared_strings,
                              std::function<bool(std::uint32_t)> keep_row = {});
    void feed(const XmlEvent& event);
    SheetCells take() { return std::move(sheet_); }

private:
    void finish_value(SheetCell& cell) const;

    const std::vector<std::string>& shared_strings_;
    std::function<bool(std::uint32_t)> keep_row_;
    SheetCells sheet_;
    std::optional<std::uint32_t> last_row_number_;
    bool row_kept_ = false;  // the last row opened was kept
    std::optional<SheetCell> current_;
    std::string buffer_;
    bool inside_formula_ = false;
    bool inside_value_ = false;
};

// "B2", " $b$2 ", "XFD1048576", "A01" -> column and row (from 1); none for anything that is not
// one to three letters followed by digits, or that lies outside 16384 columns and 1048576 rows.
std::optional<CellRef> parse_cell_ref(std::string_view text);

// 1 -> "A", 27 -> "AA", 16384 -> "XFD".
std::string column_letters(std::uint32_t column);

}  // namespace kavra::docs
