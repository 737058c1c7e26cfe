/*
 * Turns the XML parts of Word, PowerPoint and Excel packages into plain text. Each of the three
 * package readers opens the bytes under the budget, takes the parts it needs by name and walks
 * their XML events, with flags and counters telling which element a piece of text stands in. Word
 * and slide parts pass through `collect_xml_text` and then `tidy_document_text`; sheets pass
 * through `sheet_rows`, which needs the shared strings read beforehand. An error from the package
 * ends the reading at once, while a part that comes back as none is handled by each reader in its
 * own way.
 */
#include "docs/office_text.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "docs/xml_events.hpp"

namespace kavra::docs {

namespace {

// Columns 0 … 16383 are kept; cells further right are dropped.
constexpr std::uint64_t sheet_column_limit = 16'383;

// The lines of a text split at line feeds (a carriage return before one goes with it), without
// the empty remainder after a final line feed.
std::vector<std::string_view> split_document_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string_view::npos)
            stop = text.size();
        std::string_view line = text.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        // Without a further line feed `stop` is the size and this steps past it, which ends the
        // loop. After a final line feed `start` equals the size, so "a\n\nb\n" gives "a", "" and
        // "b". The views point into `text` and live no longer than it.
        start = stop + 1;
    }
    return lines;
}

// The line without the Unicode white space at its end, looked for from the end: a long line
// costs no more than its last characters.
std::string_view trim_line_end(std::string_view line)
{
    while (!line.empty()) {
        const auto last = static_cast<unsigned char>(line.back());
        if (last < 0x80) {
            // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and
            // carriage return.
            if (last == ' ' || (last >= '\t' && last <= '\r')) {
                line.remove_suffix(1);
                continue;
            }
            break;
        }
        // Back to the lead byte of the last character (at most three continuation bytes).
        std::size_t start = line.size() - 1;
        // A no-break space is C2 A0: the walk starts at A0, sees a continuation byte and steps
        // back once to C2.
        while (start > 0 && line.size() - start < 4 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
            --start;
        const text::Utf8Char c = text::decode_at(line, start);
        // The decoded character must reach exactly to the end of the line. Stray continuation
        // bytes or a broken sequence stop the trimming, so no part of a character is cut off.
        if (!c.valid || start + c.length != line.size() || !text::is_white_space(c.value))
            break;
        line.remove_suffix(c.length);
    }
    return line;
}

// Takes plain spaces only. Line feeds and tabs stay, so trimming before a cell separator cannot
// join the buffer's last line to the one before.
void trim_trailing_spaces(std::string& buffer)
{
    while (!buffer.empty() && buffer.back() == ' ')
        buffer.pop_back();
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// --- Excel ---

struct SheetRows {
    // Cells by column from 0, with empty strings in the gaps. A row ends at its last cell, so
    // lengths differ between rows.
    std::vector<std::vector<std::string>> rows;
    // Set when one more row with text came after `sheet_row_limit` rows were kept.
    bool cut = false;
};

// The column of a cell reference: its leading letters read in base 26 (A = 1), minus one;
// 0 without letters. Saturates far past the last kept column.
std::uint64_t column_of(std::string_view reference)
{
    std::uint64_t value = 0;
    for (char c : reference) {
        int letter = 0;
        if (c >= 'A' && c <= 'Z')
            letter = c - 'A' + 1;
        else if (c >= 'a' && c <= 'z')
            letter = c - 'a' + 1;
        else
            break;
        // For "AB12" the value goes 1, then 1 * 26 + 2 = 28, and the digit ends the loop, giving
        // column 27. "XFD" reaches 16384 and gives 16383, the last kept column. The cap of 425984
        // keeps a long run of letters from overflowing and still lies beyond the limit, so such a
        // cell is dropped and not wrapped round to a low column.
        value = std::min<std::uint64_t>(value * 26 + static_cast<std::uint64_t>(letter), sheet_column_limit * 26 + 26);
    }
    return value == 0 ? 0 : value - 1;
}

// Cells refer to these strings by position, so each `si` must add exactly one entry, whatever it
// holds. The entry is made at the start tag and the `t` pieces inside are appended to it, which
// joins the runs of rich text.
std::vector<std::string> shared_strings(std::string_view xml)
{
    std::vector<std::string> strings;
    bool in_si = false;
    bool in_t = false;
    walk_xml(xml, [&](const XmlEvent& event) {
        switch (event.kind) {
        case XmlEventKind::start:
            if (event.name == "si") {
                in_si = true;
                strings.emplace_back();
            } else if (event.name == "t") {
                in_t = true;
            }
            break;
        case XmlEventKind::empty:
            // An empty `<si/>` holds its place in the list; without it the indexes after it would
            // point one string too far.
            if (event.name == "si")
                strings.emplace_back();
            break;
        case XmlEventKind::end:
            if (event.name == "si")
                in_si = false;
            else if (event.name == "t")
                in_t = false;
            break;
        case XmlEventKind::text:
            if (in_si && in_t)
                strings.back() += event.text;
            break;
        case XmlEventKind::reference:
            if (in_si && in_t)
                strings.back() += xml_unescape(event.name);
            break;
        default:
            break;
        }
        return true;
    });
    return strings;
}

std::string cell_text(const std::string& type, const std::string& value, const std::string& formula,
                      const std::vector<std::string>& strings)
{
    // Tested before the type: a formula with no stored result shows as itself, "SUM(A1:A2)" as
    // "=SUM(A1:A2)", and a boolean formula without a result does not come out as ЛОЖЬ. Once there
    // is a stored value, the formula is not shown.
    if (value.empty() && !text::is_blank(formula))
        return "=" + std::string(text::trim(formula));
    if (type == "b")
        return text::trim(value) == "1" ? "ИСТИНА" : "ЛОЖЬ";
    if (type == "s") {
        auto index = parse_unsigned<std::uint32_t>(text::trim(value));
        // An index that is no number or lies past the list gives an empty cell, so one bad
        // reference does not lose the sheet.
        if (!index || *index >= strings.size())
            return {};
        return strings[*index];
    }
    return value;
}

// Builds rows from the walk. A cell's start tag fixes its type and column and clears the two text
// buffers, the text events fill them, and its end tag turns them into a string in `row`. Cells
// written as empty elements raise neither event and add nothing; the gap they leave is filled when
// a later cell gives its reference.
SheetRows sheet_rows(std::string_view xml, const std::vector<std::string>& strings)
{
    SheetRows sheet;
    std::vector<std::string> row;
    bool in_row = false;
    bool in_v = false;
    bool in_t = false;
    bool in_f = false;
    std::string type;
    std::uint64_t column = 0;
    std::string value;
    std::string formula;
    walk_xml(xml, [&](const XmlEvent& event) {
        switch (event.kind) {
        case XmlEventKind::start:
            if (event.name == "row") {
                row.clear();
                in_row = true;
            } else if (event.name == "c") {
                type = xml_attr_value(event, "t").value_or("");
                auto reference = xml_attr_value(event, "r");
                // A cell without a reference follows the last one stored: with A and B in the row,
                // `row.size()` is 2, which is column C.
                column = reference ? column_of(*reference) : row.size();
                value.clear();
                formula.clear();
            } else if (event.name == "v") {
                in_v = true;
            } else if (event.name == "t") {
                in_t = true;
            } else if (event.name == "f") {
                in_f = true;
            }
            return true;
        case XmlEventKind::end:
            if (event.name == "v") {
                in_v = false;
            } else if (event.name == "t") {
                in_t = false;
            } else if (event.name == "f") {
                in_f = false;
            } else if (event.name == "c") {
                if (column > sheet_column_limit)
                    return true;
                std::string cell = cell_text(type, value, formula, strings);
                // Tabs separate cells and line feeds separate rows in the final text, so inside a
                // cell both become spaces.
                std::replace_if(cell.begin(), cell.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
                // With only A stored, a cell at D has column 3: the row grows to three entries, B
                // and C empty, and D lands at index 3.
                if (row.size() < column)
                    row.resize(static_cast<std::size_t>(column));
                row.push_back(std::move(cell));
            } else if (event.name == "row") {
                in_row = false;
                // Rows without any text leave no line and do not count towards the limit; a row
                // with no cells at all passes this test too.
                if (std::all_of(row.begin(), row.end(), [](const std::string& cell) { return cell.empty(); }))
                    return true;
                // Checked only when a further row with text arrives, so a sheet of exactly 2000
                // such rows is not marked as cut. The next one sets the flag and ends the walk.
                if (sheet.rows.size() >= sheet_row_limit) {
                    sheet.cut = true;
                    return false;
                }
                sheet.rows.push_back(std::move(row));
                // The vector was just moved from; clearing it puts it back in a known state.
                row.clear();
            }
            return true;
        case XmlEventKind::text:
        case XmlEventKind::reference: {
            if (!in_row)
                return true;
            const std::string fragment =
                event.kind == XmlEventKind::text ? std::string(event.text) : xml_unescape(event.name);
            // `v` holds stored values and `t` the text of inline strings, and both fill `value`.
            // White space between the elements of a row falls under none of the flags and is
            // dropped.
            if (in_f)
                formula += fragment;
            else if (in_v || in_t)
                value += fragment;
            return true;
        }
        default:
            return true;
        }
    });
    return sheet;
}

}  // namespace

// Works in two passes: the walk writes text and separators into `buffer`, then each line is
// trimmed at its end. Separators are written after each cell and the surplus one is taken off at
// the end of the row. For cells "A" and "B" the buffer goes "A ", "A | ", "A | B ", "A | B | ",
// and the row's end leaves "A | B" and a line feed.
std::string collect_xml_text(std::string_view xml, std::string_view prefix)
{
    const std::string p(prefix);
    const std::string cell = p + "tc", row = p + "tr", paragraph = p + "p", run = p + "r", text_element = p + "t";
    const std::string line_break = p + "br", carriage = p + "cr", tab = p + "tab";
    std::string buffer;
    bool inside_text = false;
    // A counter and not a flag, since tables nest: when an inner cell closes, the outer one is
    // still open and its paragraphs must go on being joined by spaces.
    std::size_t cell_depth = 0;
    std::size_t run_depth = 0;
    walk_xml(xml, [&](const XmlEvent& event) {
        switch (event.kind) {
        case XmlEventKind::start:
            if (event.name == cell)
                ++cell_depth;
            else if (event.name == text_element)
                inside_text = true;
            else if (event.name == run)
                ++run_depth;
            break;
        case XmlEventKind::end:
            if (event.name == cell) {
                trim_trailing_spaces(buffer);
                if (cell_depth > 0)
                    --cell_depth;
                buffer += " | ";
            } else if (event.name == row) {
                // The last cell left " | " behind. Trimming makes that " |", which is the tail the
                // next test looks for and removes.
                trim_trailing_spaces(buffer);
                if (ends_with(buffer, " |"))
                    buffer.resize(buffer.size() - 2);
                buffer += '\n';
            } else if (event.name == text_element) {
                inside_text = false;
            } else if (event.name == run) {
                if (run_depth > 0)
                    --run_depth;
            } else if (event.name == paragraph) {
                if (cell_depth > 0) {
                    // Paragraphs inside a cell are joined by one space, which keeps the table row
                    // on one line; trimming first stops spaces from piling up after empty
                    // paragraphs.
                    trim_trailing_spaces(buffer);
                    buffer += ' ';
                } else {
                    buffer += '\n';
                    cell_depth = 0;
                }
            }
            break;
        case XmlEventKind::empty:
            if (event.name == line_break || event.name == carriage)
                buffer += '\n';
            else if (event.name == tab && run_depth > 0)
                buffer += '\t';
            break;
        case XmlEventKind::text:
            // Only text elements count, so indentation between tags and the field codes in
            // `w:instrText` are left out.
            if (inside_text)
                buffer += event.text;
            break;
        case XmlEventKind::reference:
            if (inside_text)
                buffer += xml_unescape(event.name);
            break;
        default:
            break;
        }
        return true;
    });
    std::string out;
    out.reserve(buffer.size());
    bool first = true;
    for (std::string_view line : split_document_lines(buffer)) {
        if (!first)
            out += '\n';
        first = false;
        out += trim_line_end(line);
    }
    return out;
}

// Walks the lines once and remembers whether the last one written was blank: "a  \n\n\n\nb\n"
// becomes "a\n\nb".
std::string tidy_document_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool blank_written = false;
    for (std::string_view line : split_document_lines(text)) {
        const std::string_view trimmed = trim_line_end(line);
        if (trimmed.empty()) {
            if (blank_written)
                continue;
            blank_written = true;
        } else {
            blank_written = false;
        }
        out += trimmed;
        out += '\n';
    }
    // A blank run at the start still wrote one line feed, and each line added its own; both ends
    // are trimmed here. The first line loses its indent as well, while later lines keep theirs.
    return std::string(text::trim_start(trim_line_end(out)));
}

Result<std::string> word_text(std::string_view bytes, const ZipBudget& budget)
{
    auto zip = OfficeZip::open(bytes, budget);
    if (!zip)
        return std::move(zip).error();
    auto part = zip->read_part("word/document.xml");
    if (!part)
        return std::move(part).error();
    // `read_part` also gives none for an entry it cannot use, such as an encrypted or damaged one,
    // so those end in this message too. A part that is there but holds no text is no error and
    // gives an empty string.
    if (!*part)
        return Error(ErrorCode::not_found, "в файле нет текста документа Word");
    return tidy_document_text(collect_xml_text(**part, "w:"));
}

// Finds the slides by their entry names and orders them by the number in the name; the
// presentation part is not consulted.
Result<std::string> presentation_text(std::string_view bytes, const ZipBudget& budget)
{
    auto zip = OfficeZip::open(bytes, budget);
    if (!zip)
        return std::move(zip).error();
    constexpr std::string_view head = "ppt/slides/slide";
    constexpr std::string_view tail = ".xml";
    std::vector<std::pair<std::uint32_t, std::string>> slides;
    for (std::string& name : zip->entry_names()) {
        const std::string_view view = name;
        // The length test comes first, so head and tail cannot overlap and the length of the
        // number below cannot wrap round.
        if (view.size() < head.size() + tail.size() || view.substr(0, head.size()) != head || !ends_with(view, tail))
            continue;
        // The number is read while `view` still points at a live name; after the move in the body
        // `view` must not be used. Names with something other than a number in the middle are
        // passed over.
        if (auto number = parse_unsigned<std::uint32_t>(view.substr(head.size(), view.size() - head.size() - tail.size())))
            slides.emplace_back(*number, std::move(name));
    }
    if (slides.empty())
        return Error(ErrorCode::not_found, "в презентации нет слайдов");
    // Sorted by number and not as text, so slide 2 comes before slide 10.
    std::sort(slides.begin(), slides.end());
    std::string out;
    for (const auto& [number, name] : slides) {
        auto part = zip->read_part(name);
        if (!part)
            return std::move(part).error();
        // A slide whose part comes back as none keeps its header with nothing under it, so the
        // numbering shows no hole.
        const std::string slide = *part ? tidy_document_text(collect_xml_text(**part, "a:")) : std::string();
        out += "--- Слайд " + std::to_string(number) + " ---\n" + slide + "\n\n";
    }
    return std::string(trim_line_end(out));
}

// Joins three parts before it touches a sheet: the shared strings, the workbook's list of sheets
// with their relationship ids, and the relations that map each id to a part. Sheets come out in
// the order of the workbook's list.
Result<std::string> workbook_text(std::string_view bytes, const ZipBudget& budget)
{
    auto zip = OfficeZip::open(bytes, budget);
    if (!zip)
        return std::move(zip).error();
    auto strings_part = zip->read_part("xl/sharedStrings.xml");
    if (!strings_part)
        return std::move(strings_part).error();
    const std::vector<std::string> strings =
        *strings_part ? shared_strings(**strings_part) : std::vector<std::string>();
    // `strings` holds its own copies, so the XML can be let go before the sheets are inflated.
    strings_part = std::optional<std::string>();

    auto workbook = zip->read_part("xl/workbook.xml");
    if (!workbook)
        return std::move(workbook).error();
    if (!*workbook)
        return Error(ErrorCode::not_found, "в файле нет книги Excel");

    auto relations_part = zip->read_part("xl/_rels/workbook.xml.rels");
    if (!relations_part)
        return std::move(relations_part).error();
    std::map<std::string, std::string> targets;
    // Without the relations part the map stays empty, no sheet resolves, and the reading ends in
    // the "нет листов" error below.
    if (*relations_part)
        walk_xml(**relations_part, [&](const XmlEvent& event) {
            if ((event.kind == XmlEventKind::start || event.kind == XmlEventKind::empty) && event.name == "Relationship") {
                auto id = xml_attr_value(event, "Id");
                auto target = xml_attr_value(event, "Target");
                if (id && target)
                    targets[*id] = *target;  // a later duplicate replaces an earlier one
            }
            return true;
        });

    struct SheetRef {
        std::string name;
        std::string id;
    };
    std::vector<SheetRef> sheets;
    walk_xml(**workbook, [&](const XmlEvent& event) {
        if ((event.kind == XmlEventKind::start || event.kind == XmlEventKind::empty) && event.name == "sheet") {
            auto name = xml_attr_value(event, "name");
            auto id = xml_attr_value(event, "r:id");
            if (name && id)
                sheets.push_back({std::move(*name), std::move(*id)});
        }
        return true;
    });

    std::string out;
    for (const SheetRef& sheet : sheets) {
        auto target = targets.find(sheet.id);
        if (target == targets.end())
            continue;
        const std::string& to = target->second;
        // A target with a leading slash counts from the package root and only loses the slash; any
        // other counts from `xl/`, so "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
        const std::string part_name = !to.empty() && to.front() == '/' ? to.substr(1) : "xl/" + to;
        auto part = zip->read_part(part_name);
        if (!part)
            return std::move(part).error();
        // A sheet that comes back as none is skipped without a header, whereas an error, such as a
        // spent budget, ends the whole book.
        if (!*part)
            continue;
        const SheetRows rows = sheet_rows(**part, strings);
        out += "--- Лист «" + sheet.name + "» ---\n";
        for (const auto& row : rows.rows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i > 0)
                    out += '\t';
                out += row[i];
            }
            out += '\n';
        }
        if (rows.cut)
            out += "… показаны первые " + std::to_string(sheet_row_limit) + " строк листа\n";
        out += '\n';
    }
    // A sheet without rows still leaves its header, so `out` is empty only when no listed sheet
    // led to a readable part.
    if (out.empty())
        return Error(ErrorCode::not_found, "в книге нет листов с данными");
    return std::string(trim_line_end(out));
}

}  // namespace kavra::docs
