/*
 * Reads what an Excel package says about its sheets: their names and part paths, the shared
 * strings, and the rows and cells of a sheet with the byte spans of their elements. Each part is
 * read in a walk of XML events. Sheets find their parts through relationship ids, and cells of
 * type "s" find their text by position in the shared strings, so that list has to be read before
 * the cells. SheetCellsReader carries the open row and cell from event to event, which means
 * events must be fed in document order and the result taken after the last one.
 */
#include "docs/edit/workbook.hpp"

#include <map>
#include <utility>

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "docs/office_zip.hpp"
#include "docs/xml_events.hpp"

namespace kavra::docs {

namespace {

// A self-closed element comes as a single event of its own kind, so code that needs just the
// attributes has to accept both forms.
bool workbook_opens(const XmlEvent& event)
{
    return event.kind == XmlEventKind::start || event.kind == XmlEventKind::empty;
}

// Character data of any form: plain text, a resolved reference, a CDATA section.
bool workbook_is_content(const XmlEvent& event)
{
    return event.kind == XmlEventKind::text || event.kind == XmlEventKind::reference
           || event.kind == XmlEventKind::cdata;
}

}  // namespace

Result<std::vector<SheetEntry>> read_workbook_sheets(OfficeZip& zip)
{
    auto workbook = zip.read_part("xl/workbook.xml");
    if (!workbook)
        return workbook.error();
    if (!*workbook)
        return Error("в файле нет книги Excel");
    auto rels = zip.read_part("xl/_rels/workbook.xml.rels");
    if (!rels)
        return rels.error();
    // A missing relationships part reads as empty: no id then resolves, and the call ends in the
    // error about a book without sheets.
    const std::string rels_text = *rels ? std::move(**rels) : std::string();

    std::map<std::string, std::string, std::less<>> targets;
    walk_xml(rels_text, [&](const XmlEvent& event) {
        if (workbook_opens(event) && event.name == "Relationship") {
            auto id = xml_attr_value(event, "Id");
            auto target = xml_attr_value(event, "Target");
            if (id && target)
                targets[*id] = std::move(*target);
        }
        return true;
    });

    std::vector<SheetEntry> sheets;
    walk_xml(**workbook, [&](const XmlEvent& event) {
        if (workbook_opens(event) && event.name == "sheet") {
            auto name = xml_attr_value(event, "name");
            auto id = xml_attr_value(event, "r:id");
            // An entry without a name or id, or with an id that has no target, is passed over; the
            // call fails only when no sheet is left.
            if (!name || !id)
                return true;
            auto target = targets.find(*id);
            if (target == targets.end())
                return true;
            // A target with a leading slash counts from the package root, any other from the
            // workbook's folder: "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" both give
            // "xl/worksheets/sheet1.xml".
            std::string_view path = target->second;
            std::string part;
            if (!path.empty() && path.front() == '/') {
                part = std::string(path.substr(1));
            } else {
                while (path.starts_with("./"))
                    path.remove_prefix(2);
                part = "xl/" + std::string(path);
            }
            sheets.push_back({std::move(*name), std::move(part)});
        }
        return true;
    });
    if (sheets.empty())
        return Error("в книге нет листов");
    return sheets;
}

std::vector<std::string> read_shared_strings(std::string_view xml)
{
    std::vector<std::string> strings;
    std::optional<std::string> current;
    bool inside_text = false;
    walk_xml(xml, [&](const XmlEvent& event) {
        if (event.name == "si") {
            // Cells refer to strings by position, so an empty item still needs its place; skipping
            // it would shift every string after it.
            if (event.kind == XmlEventKind::empty) {
                strings.emplace_back();
            } else if (event.kind == XmlEventKind::start) {
                current.emplace();
            } else if (event.kind == XmlEventKind::end && current) {
                strings.push_back(std::move(*current));
                current.reset();
            }
        } else if (event.name == "t" && event.kind != XmlEventKind::reference) {
            inside_text = event.kind == XmlEventKind::start;
        } else if (inside_text && current && workbook_is_content(event)) {
            // Formatted text is split over several t elements in one item; their pieces are joined
            // here into one string.
            current->append(event.text);
        }
        return true;
    });
    return strings;
}

SheetCellsReader::SheetCellsReader(const std::vector<std::string>& shared_strings,
                                   std::function<bool(std::uint32_t)> keep_row)
    : shared_strings_(shared_strings)
    , keep_row_(std::move(keep_row))
{
}

void SheetCellsReader::finish_value(SheetCell& cell) const
{
    // The stored value of an "s" cell is a zero-based index: "3" means the fourth shared string.
    // An index that does not parse or lies past the list gives an empty value.
    if (cell.type == "s") {
        auto index = parse_unsigned<std::uint32_t>(buffer_);
        cell.value = index && *index < shared_strings_.size() ? shared_strings_[*index] : std::string();
    } else if (cell.type == "b") {
        cell.value = buffer_ == "1" ? "ИСТИНА" : "ЛОЖЬ";
    } else {
        cell.value = buffer_;
    }
}

void SheetCellsReader::feed(const XmlEvent& event)
{
    if (event.kind == XmlEventKind::reference) {
        // A reference's name is not an element's: handled with the text below.
    } else if (event.name == "row") {
        if (workbook_opens(event)) {
            auto r = xml_attr_value(event, "r");
            auto number = r ? parse_unsigned<std::uint32_t>(*r) : std::nullopt;
            // A row without a usable number follows the one before it: after row 5 it is 6, and at
            // the start of the sheet it is 1.
            const std::uint32_t row_number = number ? *number : (last_row_number_ ? *last_row_number_ + 1 : 1);
            // Remembered before the filter is asked, so that skipped rows still count for the
            // numbering of later ones.
            last_row_number_ = row_number;
            row_kept_ = !keep_row_ || keep_row_(row_number);
            if (!row_kept_)
                return;
            SheetRow row;
            row.number = row_number;
            row.start = event.begin;
            row.tag_end = event.end;
            // For a row with content this is provisional: the closing tag moves it to that tag's
            // start, so tag_end to close spans the row's content.
            row.close = event.end;
            row.empty = event.kind == XmlEventKind::empty;
            // Rows of a sheet mostly hold alike numbers of cells: growing each row's list
            // from nothing, cell by cell, costs more than the reading itself on large sheets.
            if (!row.empty && !sheet_.rows.empty())
                row.cells.reserve(sheet_.rows.back().cells.size());
            sheet_.rows.push_back(std::move(row));
        } else if (event.kind == XmlEventKind::end && row_kept_ && !sheet_.rows.empty()) {
            sheet_.rows.back().close = event.begin;
        }
        return;
    } else if (event.name == "c") {
        if (!row_kept_)
            return;
        if (workbook_opens(event)) {
            SheetCell cell;
            // Defaults for a cell without a usable reference: the current row and the column after
            // the last cell, so a cell following C5 becomes D5.
            cell.row = sheet_.rows.empty() ? 1 : sheet_.rows.back().number;
            cell.column = sheet_.rows.empty() || sheet_.rows.back().cells.empty()
                              ? 1
                              : sheet_.rows.back().cells.back().column + 1;
            if (auto r = xml_attr_value(event, "r")) {
                if (auto ref = parse_cell_ref(*r)) {
                    cell.column = ref->column;
                    cell.row = ref->row;
                }
            }
            cell.style = xml_attr_value(event, "s");
            cell.type = xml_attr_value(event, "t").value_or(std::string());
            cell.start = event.begin;
            cell.end = event.end;
            // Value text gathers in the reader, not in the cell, so what the previous cell left
            // must go first.
            buffer_.clear();
            inside_formula_ = false;
            inside_value_ = false;
            if (event.kind == XmlEventKind::empty) {
                // No end event follows a self-closed cell, so it is finished and stored at once.
                finish_value(cell);
                if (!sheet_.rows.empty())
                    sheet_.rows.back().cells.push_back(std::move(cell));
                current_.reset();
            } else {
                current_ = std::move(cell);
            }
        } else if (event.kind == XmlEventKind::end && current_) {
            // Until now the end was that of the opening tag; from here the span covers the whole
            // element.
            current_->end = event.end;
            finish_value(*current_);
            if (!sheet_.rows.empty())
                sheet_.rows.back().cells.push_back(std::move(*current_));
            current_.reset();
            inside_formula_ = false;
            inside_value_ = false;
        }
        return;
    } else if (event.name == "f") {
        if (workbook_opens(event) && current_) {
            // The formula is set even when the element has no text, as in cells that share another
            // cell's formula, so having a formula and having its text are different things.
            current_->formula.emplace();
            current_->formula_ref = xml_attr_value(event, "ref").has_value();
        }
        inside_formula_ = event.kind == XmlEventKind::start;
        return;
    } else if (event.name == "v" || event.name == "t") {
        // A stored value in v and inline text in t go to the same buffer, so the pieces of a
        // formatted inline string come out joined.
        inside_value_ = event.kind == XmlEventKind::start;
        return;
    } else if (event.name == "sheetData") {
        // The closing tag's start is a point inside the element's end; a self-closed sheetData has
        // no inside, so its whole span is kept instead.
        if (event.kind == XmlEventKind::end)
            sheet_.sheet_data_end = event.begin;
        else if (event.kind == XmlEventKind::empty)
            sheet_.sheet_data_empty = ByteSpan{event.begin, event.end};
        return;
    }
    // Text of filtered rows stops here. Whitespace between elements may pass, but then neither
    // flag is set and it is dropped.
    if (!workbook_is_content(event) || !row_kept_)
        return;
    if (inside_formula_) {
        if (current_ && current_->formula)
            current_->formula->append(event.text);
    } else if (inside_value_) {
        buffer_.append(event.text);
    }
}

SheetCells read_sheet_cells(std::string_view xml, const std::vector<std::string>& shared_strings)
{
    SheetCellsReader reader(shared_strings);
    walk_xml(xml, [&](const XmlEvent& event) {
        reader.feed(event);
        return true;
    });
    return reader.take();
}

std::optional<CellRef> parse_cell_ref(std::string_view text)
{
    std::string ref;
    for (char c : text::trim(text)) {
        if (c != '$')
            ref += c;
    }
    std::size_t letters = 0;
    std::uint64_t column = 0;
    while (letters < ref.size()) {
        const char c = text::ascii_lower(ref[letters]);
        if (c < 'a' || c > 'z')
            break;
        // Letters count in base 26 with A as 1 and no zero: "AB" is 1 * 26 + 2 = 28. A long run of
        // letters may wrap the number, but more than three are refused below.
        column = column * 26 + static_cast<std::uint64_t>(c - 'a' + 1);
        ++letters;
    }
    if (letters < 1 || letters > 3 || letters == ref.size())
        return std::nullopt;
    std::uint64_t row = 0;
    for (std::size_t at = letters; at < ref.size(); ++at) {
        const char c = ref[at];
        if (c < '0' || c > '9')
            return std::nullopt;
        row = row * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at each digit, so a long string of digits is refused before the 64-bit number
        // can wrap.
        if (row > 0xFFFF'FFFFu)
            return std::nullopt;
    }
    // Excel's sheet limits. Three letters reach 18278 (ZZZ) while the last column is 16384 (XFD),
    // so the letter count alone is not enough.
    if (column < 1 || column > 16'384 || row < 1 || row > 1'048'576)
        return std::nullopt;
    return CellRef{static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row)};
}

std::string column_letters(std::uint32_t column)
{
    std::string letters;
    while (column > 0) {
        // Taking one off first makes up for the missing zero digit: 28 gives 27 % 26 = 1, "B",
        // then 27 / 26 = 1 gives "A", so "AB". Column 0 gives an empty string.
        letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
        column = (column - 1) / 26;
    }
    return letters;
}

Result<std::vector<std::string>> read_book_shared_strings(OfficeZip& zip)
{
    auto part = zip.read_part("xl/sharedStrings.xml");
    if (!part)
        return std::move(part).error();
    // A book may have no shared strings at all, so a missing part is an empty list and not an
    // error.
    if (!*part)
        return std::vector<std::string>();
    return read_shared_strings(**part);
}

}  // namespace kavra::docs
