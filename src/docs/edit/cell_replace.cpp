/*
 * Replaces text inside the cells of an xlsx workbook and returns the bytes of the changed package.
 * Sheets are read one after another; each cell with a match becomes an edit of its sheet's XML,
 * and the changed sheets are collected by path. Whether the text was found, and found once, is
 * judged only after all sheets are searched, so an error returns no partly changed workbook.
 */
#include "docs/edit/cell_replace.hpp"

#include <utility>
#include <vector>

#include "core/text.hpp"
#include "docs/cell_number.hpp"
#include "docs/edit/cells.hpp"
#include "docs/edit/package.hpp"
#include "docs/edit/workbook.hpp"
#include "docs/office_zip.hpp"

namespace kavra::docs {

namespace {

// Occurrences of `needle` (not empty) in `haystack`, never overlapping.
std::size_t replace_count_occurrences(std::string_view haystack, std::string_view needle)
{
    // An empty needle would match without moving on and loop forever, which is why
    // replace_xlsx_text refuses one first. Stepping past each match counts "aa" in "aaa" once, the
    // same way replace_in_value walks.
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string replace_in_value(std::string_view value, std::string_view old_string, std::string_view new_string,
                             bool replace_all)
{
    std::string out;
    std::size_t from = 0;
    // Searches the old value, never the output, so a new text containing the old one is not
    // replaced again: "a" to "aa" turns "aba" into "aabaa".
    for (std::size_t at = value.find(old_string); at != std::string_view::npos;
         at = value.find(old_string, from)) {
        out.append(value.substr(from, at - from));
        out.append(new_string);
        from = at + old_string.size();
        if (!replace_all)
            break;
    }
    out.append(value.substr(from));
    return out;
}

// The new text as the value of a cell of this type: numbers stay numbers and booleans booleans
// while the text still reads as one; anything else becomes an inline string.
CellValue replace_value_for_type(const std::string& type, std::string text)
{
    // An empty type is treated as "n", the format's default. The number is stored in its machine
    // form: "12,5" becomes 12.5, while "007" is refused as a number and kept as text.
    if (type.empty() || type == "n") {
        if (auto number = cell_number_text(text))
            return CellValue::number(std::move(*number));
        return CellValue::plain_text(std::move(text));
    }
    if (type == "b") {
        const std::string word = text::to_lower(text::trim(text));
        if (word == "1" || word == "true" || word == "истина")
            return CellValue::boolean(true);
        if (word == "0" || word == "false" || word == "ложь")
            return CellValue::boolean(false);
    }
    // Cells of other types stay text even when the result looks like a number.
    return CellValue::plain_text(std::move(text));
}

}  // namespace

Result<std::string> replace_xlsx_text(std::string_view bytes, std::string_view old_string,
                                      std::string_view new_string, bool replace_all)
{
    if (old_string.empty())
        return Error("old_string пуст — укажите точный текст ячейки, который нужно заменить");
    if (old_string.find_first_of("\t\n") != std::string_view::npos)
        return Error("old_string захватывает несколько ячеек — меняйте по одной ячейке или задайте ячейки полем cells");

    auto zip = OfficeZip::open(bytes);
    if (!zip)
        return zip.error();
    auto sheets = read_workbook_sheets(*zip);
    if (!sheets)
        return sheets.error();
    auto shared_strings = read_book_shared_strings(*zip);
    if (!shared_strings)
        return std::move(shared_strings).error();

    // One address per cell, while `total` counts occurrences, so a cell with two matches adds one
    // address and 2 to the total.
    std::vector<std::string> found;
    std::size_t total = 0;
    ReplacedParts replaced;
    for (const SheetEntry& sheet : *sheets) {
        auto part = read_part_for_edit(*zip, sheet.path);
        if (!part)
            return part.error();
        // An empty result is not a failure: this sheet is passed over and the search goes on.
        if (!*part)
            continue;
        const SheetCells cells = read_sheet_cells(**part, *shared_strings);
        std::vector<XmlEdit> edits;
        for (const SheetRow& row : cells.rows) {
            for (const SheetCell& cell : row.cells) {
                const std::size_t count = replace_count_occurrences(cell.value, old_string);
                if (count == 0)
                    continue;
                const std::string address = column_letters(cell.column) + std::to_string(cell.row);
                found.push_back(sheet.name + "!" + address);
                // Checked only after a match, so formulas without the text do no harm. One with it
                // fails the whole call, even with replace_all.
                if (cell.formula) {
                    return Error("в ячейке «" + sheet.name + "»!" + address
                                 + " формула, а её значение считает Excel — задайте новую формулу или значение полем cells");
                }
                CellValue value = replace_value_for_type(
                    cell.type, replace_in_value(cell.value, old_string, new_string, replace_all));
                // The whole cell is rewritten with its old style. The shared strings are not
                // edited, so other cells using the same string keep their text.
                edits.push_back({cell.start, cell.end, cell_xml(cell.column, cell.row, cell.style, value)});
                total += count;
            }
        }
        // The offsets refer to the unedited part, so the sheet's edits are applied together;
        // applying them one by one would shift the later ones.
        if (!edits.empty())
            replaced[sheet.path] = apply_xml_edits(**part, std::move(edits));
    }
    if (total == 0)
        return Error("old_string не найден в ячейках — сверьте текст с тем, что показал Read (замена — в пределах одной ячейки)");
    // The count covers the whole workbook: one match on each of two sheets is already ambiguous,
    // and the prepared edits are dropped.
    if (total > 1 && !replace_all) {
        std::string list;
        for (const std::string& address : found) {
            if (!list.empty())
                list += ", ";
            list += address;
        }
        return Error("old_string встречается " + std::to_string(total)
                     + " раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true (найден в "
                     + list + ")");
    }
    return drop_calc_chain(bytes, std::move(replaced));
}

}  // namespace kavra::docs
