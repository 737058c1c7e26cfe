/*
 * Turns a JSON map of cell addresses and values into edits on the sheets' XML and puts the edited
 * parts back into the package. `edit_xlsx_cells` checks every key, groups the values by sheet
 * part, then walks each part once to find the rows touched and the formula results to remove. The
 * planned edits are byte spans in the part as it was read, so all edits of one part must be
 * gathered before `apply_xml_edits` changes its text. `drop_calc_chain` then finishes the package:
 * other sheets, calculation chain, workbook and final XML check.
 */
#include "docs/edit/cells.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "docs/cell_number.hpp"
#include "docs/edit/workbook.hpp"
#include "docs/office_zip.hpp"
#include "docs/xml_escape.hpp"
#include "docs/xml_events.hpp"

namespace kavra::docs {

namespace {

// Equal texts, ASCII letters compared without case; every other byte must match.
bool cells_same_sheet_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (text::ascii_lower(a[i]) != text::ascii_lower(b[i]))
            return false;
    }
    return true;
}

// All apostrophes at both ends come off, so the key `'Sheet 1'!B2` finds the sheet named `Sheet
// 1`. Those inside the name stay.
std::string_view cells_strip_apostrophes(std::string_view name)
{
    while (!name.empty() && name.front() == '\'')
        name.remove_prefix(1);
    while (!name.empty() && name.back() == '\'')
        name.remove_suffix(1);
    return name;
}

std::string cells_sheet_list(const std::vector<SheetEntry>& sheets)
{
    std::string list;
    for (const SheetEntry& sheet : sheets) {
        if (!list.empty())
            list += ", ";
        list += "«" + sheet.name + "»";
    }
    return list;
}

// A string from the input as a cell value: a formula, a clear, a number a person wrote, or text.
CellValue cells_value_of_string(const std::string& value)
{
    const std::string_view leading_trimmed = text::trim_start(value);
    const std::string_view trimmed = text::trim(value);
    // A lone "=" holds no expression, so the size test sends it on to the checks below. "
    // =SUM(B2:B3) " becomes the formula `SUM(B2:B3)`.
    if (leading_trimmed.starts_with("=") && trimmed.size() >= 2)
        return CellValue::formula(std::string(text::trim(trimmed.substr(1))));
    // Only a string of no characters clears the cell; one made of blanks goes on to the number
    // check.
    if (value.empty())
        return CellValue::null();
    if (auto number = cell_number_text(value))
        return CellValue::number(std::move(*number));
    // Text is stored as given, blanks at its ends included; the trimmed views served the formula
    // test alone.
    return CellValue::plain_text(value);
}

// Position in the part, and whether it is the start of an empty `<sheetData/>` to expand.
struct CellsRowPoint {
    std::size_t at = 0;
    bool expands_sheet_data = false;
    // Only the offset counts, so new rows that belong at the same place share one map entry and
    // their text is joined there.
    bool operator<(const CellsRowPoint& other) const { return at < other.at; }
};

// The value to set, by row and then column.
using CellsSheetEdits = std::map<std::uint32_t, std::map<std::uint32_t, CellValue>>;

// The edits of one sheet part, or the error that refuses them.
Result<std::vector<XmlEdit>> cells_sheet_xml_edits(std::string_view part, const SheetCells& sheet,
                                                   const CellsSheetEdits& edits)
{
    std::unordered_map<std::uint32_t, std::size_t> first_row;
    // `emplace` keeps the entry already there, so when a row number occurs twice the edits go to
    // the first such row.
    for (std::size_t i = 0; i < sheet.rows.size(); ++i)
        first_row.emplace(sheet.rows[i].number, i);

    std::vector<XmlEdit> xml_edits;
    std::map<std::uint32_t, std::string> new_rows;
    for (const auto& [row_number, values] : edits) {
        auto found_row = first_row.find(row_number);
        if (found_row == first_row.end()) {
            std::string cells;
            for (const auto& [column, value] : values)
                cells += cell_xml(column, row_number, std::nullopt, value);
            // Clearing cells of a row that does not exist yields no cell text, and then no row is
            // made either.
            if (!cells.empty())
                new_rows[row_number] = "<row r=\"" + std::to_string(row_number) + "\">" + cells + "</row>";
            continue;
        }
        const SheetRow& row = sheet.rows[found_row->second];
        // New cells by the offset they go to. Columns come in ascending order, so for a row
        // holding A and D, new cells B and C both land at the start of D, as B then C.
        std::map<std::size_t, std::string> inserts;
        for (const auto& [column, value] : values) {
            const SheetCell* cell = nullptr;
            for (const SheetCell& candidate : row.cells) {
                if (candidate.column == column) {
                    cell = &candidate;
                    break;
                }
            }
            // Other cells of the range depend on the formula held here, so replacing this cell
            // alone would break them. Clearing it is refused too, and the error ends the whole
            // edit.
            if (cell && cell->formula_ref) {
                return Error("ячейка " + column_letters(column) + std::to_string(row_number)
                             + " — начало общей формулы или формулы массива; меняйте её в Excel");
            }
            if (cell) {
                // The old style goes into the new element. A null leaves an empty styled cell, or,
                // when the cell had no style, empty text that deletes the element.
                xml_edits.push_back({cell->start, cell->end, cell_xml(column, row_number, cell->style, value)});
                continue;
            }
            // Clearing a cell that is not there changes nothing.
            if (value.kind == CellValue::Kind::null)
                continue;
            // A column past all those present goes in at the row's close; otherwise the first cell
            // with a higher column marks the place, which keeps the cells in column order.
            std::size_t point = row.close;
            for (const SheetCell& candidate : row.cells) {
                if (candidate.column > column) {
                    point = candidate.start;
                    break;
                }
            }
            inserts[point] += cell_xml(column, row_number, std::nullopt, value);
        }
        if (!row.empty) {
            // Equal start and end make each of these a pure insertion that replaces no bytes.
            for (auto& [point, text] : inserts)
                xml_edits.push_back({point, point, std::move(text)});
            continue;
        }
        std::string joined;
        // A self-closed row has no inside to insert into, so its new cells are joined and written
        // together with a rebuilt row tag.
        for (const auto& [point, text] : inserts)
            joined += text;
        if (joined.empty())
            continue;
        // `<row r="3" spans="1:5"/>` opens up to hold its new cells.
        std::string_view tag = part.substr(row.start, row.tag_end - row.start);
        if (tag.ends_with("/>"))
            tag.remove_suffix(2);
        // Blanks left in front of the removed slash go too, so `<row r="3" />` turns into `<row
        // r="3">` before the cells are added.
        tag = text::trim_blanks(tag, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
        xml_edits.push_back({row.start, row.tag_end, std::string(tag) + ">" + joined + "</row>"});
    }

    std::map<CellsRowPoint, std::string> row_inserts;
    for (const auto& [row_number, text] : new_rows) {
        CellsRowPoint point;
        bool placed = false;
        // The first row with a higher number marks the place. With rows 2 and 9 present, new rows
        // 5 and 7 both go to the start of row 9, in that order because `new_rows` is sorted. The
        // caller must therefore have kept such a following row in `sheet.rows`.
        for (const SheetRow& row : sheet.rows) {
            if (row.number > row_number) {
                point.at = row.start;
                placed = true;
                break;
            }
        }
        // No higher row exists, so the new one goes last, at the end of the cell table.
        if (!placed && sheet.sheet_data_end) {
            point.at = *sheet.sheet_data_end;
            placed = true;
        }
        if (!placed && sheet.sheet_data_empty) {
            point.at = sheet.sheet_data_empty->start;
            point.expands_sheet_data = true;
            placed = true;
        }
        if (!placed)
            return Error("в листе нет таблицы ячеек (sheetData)");
        row_inserts[point] += text;
    }
    for (auto& [point, text] : row_inserts) {
        // An empty `<sheetData/>` is replaced whole by an open element around the new rows;
        // elsewhere the rows are just inserted.
        if (point.expands_sheet_data)
            xml_edits.push_back({point.at, sheet.sheet_data_empty->end, "<sheetData>" + text + "</sheetData>"});
        else
            xml_edits.push_back({point.at, point.at, std::move(text)});
    }
    return xml_edits;
}

// The part without every empty `element` whose `attribute` names the calculation chain.
std::string cells_without_calc_chain_links(std::string_view part, std::string_view element,
                                                          std::string_view attribute)
{
    std::vector<XmlEdit> removals;
    walk_xml(part, [&](const XmlEvent& event) {
        if (event.kind == XmlEventKind::empty && event.name == element) {
            auto target = xml_attr_value(event, attribute);
            // Matching the end of the value accepts both a relative target such as `calcChain.xml`
            // and a part name such as `/xl/calcChain.xml`.
            if (target && target->size() > 12 && target->ends_with("calcChain.xml"))
                removals.push_back({event.begin, event.end, {}});
        }
        return true;
    });
    return apply_xml_edits(part, std::move(removals));
}

// The start tag `tag` without its attribute `t`, the white space in front of it included; the
// tag as it is when it has none. Attribute values hold no raw quote of their own kind, so the
// scan only has to skip over quoted values.
std::string cells_tag_without_type(std::string_view tag)
{
    std::size_t at = 0;
    while (at < tag.size() && tag[at] != ' ' && tag[at] != '\t' && tag[at] != '\r' && tag[at] != '\n')
        ++at;  // the element's name
    while (at < tag.size()) {
        // The start of the white space is remembered so that it is cut together with the
        // attribute: `<c r="B2" t="str">` becomes `<c r="B2">`, with no blank left over.
        const std::size_t space = at;
        while (at < tag.size() && (tag[at] == ' ' || tag[at] == '\t' || tag[at] == '\r' || tag[at] == '\n'))
            ++at;
        const std::size_t name_start = at;
        while (at < tag.size() && tag[at] != '=' && tag[at] != ' ' && tag[at] != '\t' && tag[at] != '\r'
               && tag[at] != '\n' && tag[at] != '/' && tag[at] != '>')
            ++at;
        const std::string_view name = tag.substr(name_start, at - name_start);
        // The scan has reached the closing `/` or `>`, or the end of the tag, so no attributes are
        // left.
        if (name.empty())
            break;
        const std::size_t quote_at = tag.find_first_of("\"'", at);
        if (quote_at == std::string_view::npos)
            break;
        const std::size_t close_at = tag.find(tag[quote_at], quote_at + 1);
        if (close_at == std::string_view::npos)
            break;
        at = close_at + 1;
        if (name == "t")
            return std::string(tag.substr(0, space)) + std::string(tag.substr(at));
    }
    return std::string(tag);
}

// The removals that take the results its formulas last had out of a sheet part, fed one event
// of a walk at a time: each formula cell loses its `v` and the `t` that typed it, so any
// spreadsheet program has to compute the formula anew (LibreOffice shows a cached result as it
// is, whatever the workbook asks for on load).
class CachedResultsDrop {
public:
    explicit CachedResultsDrop(std::string_view part)
        : part_(part)
    {
    }

    // Works as a small state machine: the start of a `c` clears the state, its children are noted,
    // and its end decides whether anything is removed. Events must come in document order from a
    // walk of the same text as `part_`, because the spans are offsets into it.
    void feed(const XmlEvent& event)
    {
        // An empty `<c/>` enters here and matches neither branch below: it has no formula and no
        // value to drop.
        if (event.name == "c" && event.kind != XmlEventKind::reference) {
            if (event.kind == XmlEventKind::start) {
                cell_tag_ = ByteSpan{event.begin, event.end};
                has_formula_ = false;
                values_.clear();
                value_start_.reset();
            } else if (event.kind == XmlEventKind::end && cell_tag_) {
                // The decision waits for the end tag, since only then are all the children known.
                // A cell without a formula keeps its value, which is its real content.
                if (has_formula_) {
                    for (const ByteSpan& value : values_)
                        removals.push_back({value.start, value.end, {}});
                    const std::string_view tag = part_.substr(cell_tag_->start, cell_tag_->end - cell_tag_->start);
                    std::string untyped = cells_tag_without_type(tag);
                    // A shorter tag means that a `t` was cut. A numeric result often has none, and
                    // then the tag needs no edit.
                    if (untyped.size() != tag.size())
                        removals.push_back({cell_tag_->start, cell_tag_->end, std::move(untyped)});
                }
                cell_tag_.reset();
            }
        } else if (cell_tag_ && event.name == "f"
                   && (event.kind == XmlEventKind::start || event.kind == XmlEventKind::empty)) {
            // The empty form counts as well: cells that take part in a shared formula may hold
            // just `<f t="shared" si="0"/>`.
            has_formula_ = true;
        } else if (cell_tag_ && event.name == "v") {
            // An empty `<v/>` is a complete span by itself; otherwise the span runs from the begin
            // of the start tag to the end of the end tag.
            if (event.kind == XmlEventKind::empty)
                values_.push_back({event.begin, event.end});
            else if (event.kind == XmlEventKind::start)
                value_start_ = event.begin;
            else if (event.kind == XmlEventKind::end && value_start_)
                values_.push_back({*value_start_, event.end});
        }
    }

    std::vector<XmlEdit> removals;  // in document order

private:
    std::string_view part_;
    // Having a value also means that the walk is inside a cell, so an `f` or `v` elsewhere in the
    // part is ignored.
    std::optional<ByteSpan> cell_tag_;  // the start tag of the open `c`
    bool has_formula_ = false;
    std::vector<ByteSpan> values_;
    std::optional<std::size_t> value_start_;
};

// The sheet part without its formulas' cached results; none when no formula holds one.
std::optional<std::string> cells_without_cached_results(std::string_view part)
{
    CachedResultsDrop results(part);
    walk_xml(part, [&](const XmlEvent& event) {
        results.feed(event);
        return true;
    });
    // With no result to drop, the caller learns that the part needs no new text and can leave it
    // out of the changed parts.
    if (results.removals.empty())
        return std::nullopt;
    return apply_xml_edits(part, std::move(results.removals));
}

// `edits` joined by the removals of `results` that lie outside every span `edits` replace (a
// replaced cell goes with its cached result). The removals are in document order and each
// lies within one `c` element; a replaced span is a whole `c` or `row` element or an empty
// `sheetData`.
void cells_add_outside(std::vector<XmlEdit>& edits, std::vector<XmlEdit> removals)
{
    std::vector<ByteSpan> replaced;
    for (const XmlEdit& edit : edits) {
        // Insertions have equal start and end and replace nothing, so they cannot swallow a
        // removal.
        if (edit.end > edit.start)
            replaced.push_back({edit.start, edit.end});
    }
    // The edits were planned row by row, with the new rows last, so they need sorting before the
    // binary search below.
    std::sort(replaced.begin(), replaced.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
    for (XmlEdit& removal : removals) {
        // Finds the first replaced span that starts after the removal; as the spans do not
        // overlap, only the one before it can contain the removal. With a replaced span 100 to
        // 150, a removal at 120 to 130 is skipped, while one at 160 to 170 is kept.
        auto after = std::upper_bound(replaced.begin(), replaced.end(), removal.start,
                                      [](std::size_t at, const ByteSpan& span) { return at < span.start; });
        if (after != replaced.begin() && removal.end <= std::prev(after)->end)
            continue;
        edits.push_back(std::move(removal));
    }
}

// The workbook asking for a full recalculation on load.
std::string cells_with_full_calc(const std::string& workbook)
{
    std::optional<ByteSpan> calc_pr;
    walk_xml(workbook, [&](const XmlEvent& event) {
        if ((event.kind == XmlEventKind::start || event.kind == XmlEventKind::empty) && event.name == "calcPr") {
            calc_pr = ByteSpan{event.begin, event.end};
            return false;
        }
        return true;
    });
    if (calc_pr) {
        std::string tag = workbook.substr(calc_pr->start, calc_pr->end - calc_pr->start);
        // An attribute that is already there is changed where it stands, because a second one of
        // the same name would make the XML ill-formed.
        if (tag.find("fullCalcOnLoad=") != std::string::npos) {
            for (std::string_view off : {std::string_view("fullCalcOnLoad=\"0\""), std::string_view("fullCalcOnLoad=\"false\"")}) {
                for (std::size_t at = tag.find(off); at != std::string::npos; at = tag.find(off, at + 1))
                    tag.replace(at, off.size(), "fullCalcOnLoad=\"1\"");
            }
        } else {
            const std::size_t at = tag.find("<calcPr");
            // Seven is the length of `<calcPr`, so the new attribute comes right after the
            // element's name and the others follow it.
            if (at != std::string::npos)
                tag.insert(at + 7, " fullCalcOnLoad=\"1\"");
        }
        return apply_xml_edits(workbook, {{calc_pr->start, calc_pr->end, std::move(tag)}});
    }
    // The elements that follow `calcPr` in a workbook, in the schema's order.
    static constexpr std::string_view later[] = {"<oleSize",      "<customWorkbookViews", "<pivotCaches",
                                                 "<smartTagPr",   "<smartTagTypes",       "<webPublishing",
                                                 "<fileRecoveryPr", "<webPublishObjects", "<extLst",
                                                 "</workbook>"};
    // `npos` is the largest value of its type, so `min` passes over markers not found. The new
    // element must stand before the first of those present, or it would break the schema's order.
    std::size_t earliest = std::string::npos;
    for (std::string_view marker : later)
        earliest = std::min(earliest, workbook.find(marker));
    if (earliest == std::string::npos)
        return workbook;
    return apply_xml_edits(workbook, {{earliest, earliest, "<calcPr fullCalcOnLoad=\"1\"/>"}});
}

}  // namespace

std::string json_number_text(const Json& number)
{
    // The unsigned test comes first because the integer test is true for unsigned values too, and
    // those above the signed 64-bit maximum would not survive the conversion below.
    if (number.is_number_unsigned())
        return std::to_string(number.get<std::uint64_t>());
    if (number.is_number_integer())
        return std::to_string(number.get<std::int64_t>());
    const double value = number.get<double>();
    // Zero lies below the range for plain notation and would come out as "0e0", so it is handled
    // on its own; `signbit` is needed because -0.0 equals 0.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    // The shortest digits that read back, with their decimal exponent.
    char buffer[64];
    // With no precision given, `to_chars` writes the fewest digits that read back to the same
    // double, at most some two dozen characters, so the buffer has room to spare.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e_at = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e_at);
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e_at + 1);
    // `from_chars` does not accept a leading plus sign, while it reads "-07" as -7.
    if (exponent_text.starts_with("+"))
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    std::string sign;
    if (mantissa.starts_with("-")) {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    // The digits without point or sign, to be laid out again by the exponent: 1234.5 is written as
    // "1.2345e+03" and gives "12345" with exponent 3.
    std::string digits;
    for (char c : mantissa) {
        if (c != '.')
            digits += c;
    }
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        std::string plain;
        if (exponent >= 0) {
            // How many digits stand before the point. For 1234.5 it is 4, giving "1234.5"; for
            // 1500.0 the digits "15" are padded to "1500" and ".0" is added.
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole)
                plain = digits + std::string(whole - digits.size(), '0') + ".0";
            else
                plain = digits.substr(0, whole) + "." + digits.substr(whole);
        } else {
            // For 0.001 the exponent is -3, so two zeros go between the point and the digit "1".
            plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
        return sign + plain;
    }
    std::string exponent_form = digits.substr(0, 1);
    if (digits.size() > 1)
        exponent_form += "." + digits.substr(1);
    return sign + exponent_form + "e" + std::to_string(exponent);
}

std::string cell_xml(std::uint32_t column, std::uint32_t row, const std::optional<std::string>& style,
                     const CellValue& value)
{
    // Callers rely on this empty text: it deletes a cell when used as a replacement and adds
    // nothing when used for a new one.
    if (value.kind == CellValue::Kind::null && !style)
        return {};
    // The start tag stays open here so that each kind below can add its own `t` attribute before
    // closing it.
    std::string xml = "<c r=\"" + column_letters(column) + std::to_string(row) + "\"";
    if (style) {
        xml += " s=\"";
        append_xml_escaped(xml, *style);
        xml += "\"";
    }
    switch (value.kind) {
    case CellValue::Kind::number:
        // The number goes in without escaping, so `value.text` must hold nothing but the text of a
        // number.
        xml += "><v>" + value.text + "</v></c>";
        break;
    case CellValue::Kind::boolean:
        xml += value.truth ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
        break;
    case CellValue::Kind::text:
        // An inline string keeps the shared string table out of the edit, and `xml:space` keeps
        // blanks at the ends of the text from being lost.
        xml += " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
        append_xml_escaped(xml, value.text);
        xml += "</t></is></c>";
        break;
    case CellValue::Kind::formula:
        xml += "><f>";
        append_xml_escaped(xml, value.text);
        xml += "</f></c>";
        break;
    case CellValue::Kind::null:
        xml += "/>";
        break;
    }
    return xml;
}

Result<std::string> drop_calc_chain(std::string_view bytes, ReplacedParts replaced, EditedSheets edited_sheets)
{
    auto zip = OfficeZip::open(bytes);
    if (!zip)
        return zip.error();
    std::vector<std::string> removed;
    const std::vector<std::string> names = zip->entry_names();
    // The part and the two entries that point to it have to go together; a relationship or
    // override left behind would name a part that is no longer in the package.
    if (std::find(names.begin(), names.end(), "xl/calcChain.xml") != names.end()) {
        removed.emplace_back("xl/calcChain.xml");
        const std::pair<const char*, std::pair<std::string_view, std::string_view>> links[] = {
            {"xl/_rels/workbook.xml.rels", {"Relationship", "Target"}},
            {"[Content_Types].xml", {"Override", "PartName"}},
        };
        for (const auto& [name, element] : links) {
            auto part = read_part_for_edit(*zip, name);
            if (!part)
                return part.error();
            if (*part)
                replaced[name] = cells_without_calc_chain_links(**part, element.first, element.second);
        }
    }
    // A changed cell may feed formulas on any sheet, so every sheet loses its cached results.
    // A sheet too large to be read whole for an edit keeps its part as stored.
    auto sheets = read_workbook_sheets(*zip);
    if (sheets) {
        for (const SheetEntry& sheet : *sheets) {
            // A sheet edited before must be stripped in its new text. Starting from the stored
            // part would throw the edit away.
            if (auto edited = replaced.find(sheet.path); edited != replaced.end()) {
                if (edited_sheets == EditedSheets::results_dropped)
                    continue;
                if (auto fresh = cells_without_cached_results(edited->second))
                    edited->second = std::move(*fresh);
                continue;
            }
            auto part = zip->read_part_reporting_cut(sheet.path);
            if (!part)
                return part.error();
            // Writing back a part that was read only up to a limit would lose the rest of the
            // sheet.
            if (part->cut || !part->text)
                continue;
            if (auto fresh = cells_without_cached_results(*part->text))
                replaced[sheet.path] = std::move(*fresh);
        }
    }
    auto workbook = read_part_for_edit(*zip, "xl/workbook.xml");
    if (!workbook)
        return workbook.error();
    // This text is built from the stored workbook part, so it takes the place of any
    // `xl/workbook.xml` that came in with `replaced`.
    if (*workbook)
        replaced["xl/workbook.xml"] = cells_with_full_calc(**workbook);
    for (const auto& [name, text] : replaced) {
        if (auto fault = check_edited_xml(text))
            return Error(std::move(*fault));
    }
    return rewrite_zip(bytes, replaced, removed);
}

Result<std::string> edit_xlsx_cells(std::string_view bytes, const Json& cells)
{
    if (!cells.is_object() || cells.empty())
        return Error("cells пуст — укажите ячейки и значения, например {\"B2\":42}");
    auto zip = OfficeZip::open(bytes);
    if (!zip)
        return zip.error();
    auto sheets = read_workbook_sheets(*zip);
    if (!sheets)
        return sheets.error();

    std::vector<std::string> keys;
    for (const auto& item : cells.items())
        keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());

    std::map<std::string, CellsSheetEdits> pending;
    for (const std::string& key : keys) {
        // The last "!" splits the key, since a cell address has none while a sheet name may:
        // `A!B!C3` means cell C3 on the sheet `A!B`.
        const std::size_t bang = key.rfind('!');
        // A key without a sheet name refers to the first sheet in the book's list.
        const SheetEntry* sheet = &sheets->front();
        std::string_view reference = key;
        if (bang != std::string::npos) {
            const std::string_view name = cells_strip_apostrophes(text::trim(std::string_view(key).substr(0, bang)));
            reference = std::string_view(key).substr(bang + 1);
            sheet = nullptr;
            for (const SheetEntry& entry : *sheets) {
                if (cells_same_sheet_name(entry.name, name)) {
                    sheet = &entry;
                    break;
                }
            }
            if (!sheet)
                return Error("листа «" + std::string(name) + "» нет — в книге: " + cells_sheet_list(*sheets));
        }
        auto ref = parse_cell_ref(reference);
        if (!ref)
            return Error("«" + key + "» — не адрес ячейки (пример: B2 или Лист1!B2)");
        const Json& input = cells.at(key);
        CellValue value;
        if (input.is_null())
            value = CellValue::null();
        else if (input.is_boolean())
            value = CellValue::boolean(input.get<bool>());
        else if (input.is_number())
            value = CellValue::number(json_number_text(input));
        else if (input.is_string())
            value = cells_value_of_string(input.get<std::string>());
        else
            return Error(key + ": значение ячейки — число, текст, «=формула», true/false или null");
        // Two keys may name the same cell, as "B2" and "Лист1!B2" do when that sheet is the first.
        // The later key in the sorted order wins, here the one with the sheet name.
        pending[sheet->path][ref->row][ref->column] = std::move(value);
    }

    std::map<std::string, std::string> parts;
    // All the parts are read before the first is edited, so a missing one ends the call before any
    // editing work is done.
    for (const auto& [path, edits] : pending) {
        auto part = read_part_for_edit(*zip, path);
        if (!part)
            return part.error();
        if (!*part)
            return Error("в книге нет части " + path);
        parts[path] = std::move(**part);
    }

    // One walk of each sheet finds the rows the edits touch and the formulas' cached results.
    // Only those rows are kept, with the first row numbered past each edited one (where a new
    // row would go), so a large sheet costs its text and little more. Cell values are not
    // needed here, so the shared strings are not read.
    const std::vector<std::string> no_shared_strings;
    ReplacedParts replaced;
    for (auto& [path, part] : parts) {
        const CellsSheetEdits& edits = pending[path];
        auto row_placed = edits.begin();
        // Tells the reader which rows to keep, given that row numbers ascend. With edits for rows
        // 3 and 5 and rows 1, 4, 8 and 9 in the sheet, row 4 is kept as the first past 3 and row 8
        // as the first past 5, while 1 and 9 are passed over.
        SheetCellsReader reader(no_shared_strings, [&](std::uint32_t number) {
            bool keep = edits.contains(number);
            for (; row_placed != edits.end() && row_placed->first < number; ++row_placed)
                keep = true;
            return keep;
        });
        // `results` holds a view of `part`, and its spans and those of `sheet` are offsets into
        // it, so `part` must not change until the edits are applied.
        CachedResultsDrop results(part);
        walk_xml(part, [&](const XmlEvent& event) {
            reader.feed(event);
            results.feed(event);
            return true;
        });
        const SheetCells sheet = reader.take();
        auto xml_edits = cells_sheet_xml_edits(part, sheet, edits);
        if (!xml_edits)
            return xml_edits.error();
        // Must follow the planning of the cell edits: a removal inside a cell that is replaced
        // anyway would touch the same bytes twice.
        cells_add_outside(*xml_edits, std::move(results.removals));
        replaced[path] = apply_xml_edits(part, std::move(*xml_edits));
        // The old text is freed before the next sheet is handled, which keeps the peak memory down
        // for books with several edited sheets.
        part.clear();
        part.shrink_to_fit();
    }
    return drop_calc_chain(bytes, std::move(replaced), EditedSheets::results_dropped);
}

}  // namespace kavra::docs
