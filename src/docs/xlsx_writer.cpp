/*
 * Turns plain text holding tables into the bytes of an XLSX workbook. The text is first parsed
 * line by line into sheets of string rows, then the sheets get names Excel accepts, and each sheet
 * is rendered as one worksheet part. The package parts are built as strings in memory and handed
 * together to `write_zip`. Sheets and names are matched by position, so both lists must keep the
 * same length and order. Cells stay strings until a worksheet is rendered; only there is each one
 * written as a formula, a number or text.
 */
#include "docs/xlsx_writer.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "docs/cell_number.hpp"
#include "docs/docx_writer.hpp"
#include "docs/xml_escape.hpp"

namespace kavra::docs {

namespace {

constexpr std::string_view xlsx_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view xlsx_default_sheet = "Лист";
// Excel's limit on the length of a sheet name, counted in characters, not bytes.
constexpr std::size_t xlsx_sheet_name_chars = 31;
constexpr std::string_view xlsx_main_namespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view xlsx_relationship_types = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Splits the view below row 1 and starts the scrolling pane at A2, so the first row stays visible.
constexpr std::string_view xlsx_frozen_header =
    "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
    "state=\"frozen\"/></sheetView></sheetViews>";
// Cells refer to `cellXfs` by position: 0 is the plain format, 1 the one with the bold font, which
// `append_xlsx_cell` names as s="1". New formats go at the end, with the counts raised to match.
// Excel reserves the first two fills, so both stand here although the cell formats use only the
// first.
constexpr std::string_view xlsx_styles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
    "</styleSheet>";

std::string xlsx_part(std::string_view body)
{
    std::string out(xlsx_declaration);
    out += body;
    return out;
}

// The fields of a tab-separated line: quotes mean nothing, every field trimmed, empty ones kept.
std::vector<std::string> xlsx_tab_fields(std::string_view t)
{
    // An empty field keeps its place so that later values stay in their columns: "a", tab, tab,
    // "b" gives "a", "", "b".
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = t.find('\t', start);
        fields.emplace_back(text::trim(t.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

std::string xlsx_without_forbidden(std::string_view name)
{
    std::string out;
    // Every forbidden character is ASCII, so dropping single bytes cannot split a multi-byte UTF-8
    // character.
    for (char c : name)
        if (std::string_view("[]:*?/\\").find(c) == std::string_view::npos)
            out += c;
    return out;
}

// Trimmed, and without apostrophes at the ends, which Excel refuses in a sheet name.
std::string_view xlsx_name_ends(std::string_view name)
{
    // Removing an apostrophe can uncover a space and the other way round, so passes repeat until
    // one changes nothing. For "' 'Q1" the first pass leaves " 'Q1", the second "Q1", and the
    // third confirms it. The result may be empty; the caller then picks another name.
    while (true) {
        const std::string_view before = name;
        name = text::trim(name);
        while (name.starts_with('\''))
            name.remove_prefix(1);
        while (name.ends_with('\''))
            name.remove_suffix(1);
        if (name == before)
            return name;
    }
}

// Excel treats names that differ only in case as equal, so `taken_lower` must hold names already
// lower-cased.
bool xlsx_name_taken(const std::vector<std::string>& taken_lower, std::string_view name)
{
    return std::find(taken_lower.begin(), taken_lower.end(), text::to_lower(name)) != taken_lower.end();
}

// One cell at `ref`; the header row's cells point at the bold cell format.
void append_xlsx_cell(std::string& out, std::string_view value, std::string_view ref, bool header_row)
{
    const std::string_view style = header_row ? " s=\"1\"" : "";
    out += "<c r=\"";
    out += ref;
    out += '"';
    // The formula is stored without its equals sign: "=A1+B1" becomes A1+B1 inside <f>. A lone "="
    // has nothing after it and falls through to be written as text. This test comes before the
    // header test, so a formula in the header row is still a formula, in bold.
    if (value.size() > 1 && value.front() == '=') {
        out += style;
        out += "><f>";
        append_xml_escaped(out, value.substr(1));
        out += "</f></c>";
        return;
    }
    // A header such as "2024" stays text. Since only other rows get here, the number cell needs no
    // style attribute.
    if (!header_row) {
        if (auto number = cell_number_text(value)) {
            out += "><v>";
            out += *number;
            out += "</v></c>";
            return;
        }
    }
    // The text sits in the cell itself, so the package needs no shared strings part. The preserve
    // attribute keeps spaces at the ends of the value.
    out += " t=\"inlineStr\"";
    out += style;
    out += "><is><t xml:space=\"preserve\">";
    append_xml_escaped(out, value);
    out += "</t></is></c>";
}

std::string xlsx_worksheet(const XlsxSheet& sheet)
{
    // Rows may differ in length; the widest one sets the number of columns, which keeps every
    // later index into `longest` and `letters` in range.
    std::size_t columns = 0;
    std::size_t text_bytes = 0;
    for (const auto& row : sheet.rows)
        columns = std::max(columns, row.size());
    std::vector<std::size_t> longest(columns, 0);
    std::vector<std::string> letters(columns);
    for (std::size_t c = 0; c < columns; ++c)
        letters[c] = xlsx_column_letters(c);
    std::size_t cells = 0;
    for (const auto& row : sheet.rows) {
        cells += row.size();
        for (std::size_t c = 0; c < row.size(); ++c) {
            longest[c] = std::max(longest[c], text::char_count(row[c]));
            text_bytes += row[c].size();
        }
    }

    std::string out(xlsx_declaration);
    // Room for the markup around every cell, so the part is not copied while it grows.
    out.reserve(text_bytes + cells * 72 + sheet.rows.size() * 32 + columns * 64 + 512);
    out += "<worksheet xmlns=\"";
    out += xlsx_main_namespace;
    out += "\">";
    if (sheet.header)
        out += xlsx_frozen_header;
    // The schema wants at least one <col> inside <cols>, so a sheet with no columns leaves the
    // element out. It also has to stand between the sheet views and the sheet data.
    if (columns > 0) {
        out += "<cols>";
        for (std::size_t c = 0; c < columns; ++c) {
            // Two characters of padding, then held between 8 and 60: a longest value of 3 gives 8,
            // one of 20 gives 22, one of 100 gives 60.
            const std::size_t width = std::min<std::size_t>(std::max<std::size_t>(longest[c] + 2, 8), 60);
            const std::string j = std::to_string(c + 1);
            out += "<col min=\"" + j + "\" max=\"" + j + "\" width=\"" + std::to_string(width) + "\" customWidth=\"1\"/>";
        }
        out += "</cols>";
    }
    out += "<sheetData>";
    std::string ref;
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
        const std::string number = std::to_string(r + 1);
        out += "<row r=\"";
        out += number;
        out += "\">";
        const bool header_row = sheet.header && r == 0;
        for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
            // An empty cell is left out, which is sound because every written cell carries its own
            // reference: the row "a", "", "b" yields A1 and C1.
            if (sheet.rows[r][c].empty())
                continue;
            ref.assign(letters[c]);
            ref += number;
            append_xlsx_cell(out, sheet.rows[r][c], ref, header_row);
        }
        out += "</row>";
    }
    out += "</sheetData></worksheet>";
    return out;
}

// Whether `delimiter` occurs outside the double quotes of the line, read as
// `split_delimited_line` reads it.
bool xlsx_has_unquoted(std::string_view line, char delimiter)
{
    // A delimiter inside quotes does not count: in "a;b",c with the quotes around a;b there is no
    // free semicolon, so the reader goes on to split that line at commas.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == delimiter) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A small state machine over bytes. A quote opens a quoted stretch anywhere in a field, not only
// at its start; inside it a delimiter is plain text and a doubled quote stands for one. A quote
// left open runs to the end of the line. Fields are trimmed after the quotes are gone, so spaces
// at the ends of a quoted field go too. An empty line gives one empty field.
std::vector<std::string> split_delimited_line(std::string_view line, char delimiter)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == delimiter) {
            fields.emplace_back(text::trim(field));
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no delimiter after it, so it is added here; "a," therefore gives "a" and
    // an empty field.
    fields.emplace_back(text::trim(field));
    return fields;
}

std::vector<XlsxSheet> read_xlsx_sheets(std::string_view text)
{
    const std::vector<std::string_view> lines = markdown_lines(text);
    std::vector<XlsxSheet> sheets;
    // Rows that come before any heading go to this sheet.
    XlsxSheet current{std::string(xlsx_default_sheet) + "1", {}, false};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = text::trim(lines[i]);
        if (t.empty())
            continue;
        if (t.starts_with("## ") || t.starts_with("# ")) {
            std::string name(text::trim(t.substr(t.starts_with("## ") ? 3 : 2)));
            // A heading closes the current sheet only if it has rows. Otherwise it just renames
            // it, so of several headings in a row the last one wins.
            if (!current.rows.empty()) {
                sheets.push_back(std::move(current));
                current = XlsxSheet{};
            }
            current.name = std::move(name);
            continue;
        }
        // Must come before the test for '|', or the separator line would be added as a row of
        // data.
        if (is_table_separator_row(t))
            continue;
        if (t.front() == '|') {
            // Only a sheet's first row can be its header, and only when the separator line follows
            // it directly.
            if (current.rows.empty() && i + 1 < lines.size() && is_table_separator_row(lines[i + 1]))
                current.header = true;
            current.rows.push_back(parse_table_row(t));
        } else if (t.find('\t') != std::string_view::npos) {
            current.rows.push_back(xlsx_tab_fields(t));
        } else if (xlsx_has_unquoted(t, ';')) {
            current.rows.push_back(split_delimited_line(t, ';'));
        } else {
            current.rows.push_back(split_delimited_line(t, ','));
        }
    }
    // A workbook needs at least one sheet, so text without tables still gives one empty sheet. A
    // closing heading with no rows under it is dropped when other sheets exist.
    if (!current.rows.empty() || sheets.empty())
        sheets.push_back(std::move(current));
    return sheets;
}

std::vector<std::string> xlsx_sheet_names(const std::vector<XlsxSheet>& sheets)
{
    std::vector<std::string> names;
    std::vector<std::string> taken_lower;
    for (std::size_t p = 1; p <= sheets.size(); ++p) {
        const std::string allowed = xlsx_without_forbidden(sheets[p - 1].name);
        // The cut comes before the ends are cleaned, because cutting can leave a space or an
        // apostrophe last; cleaning only shortens the name, so the limit still holds.
        std::string name(xlsx_name_ends(text::take_chars(allowed, xlsx_sheet_name_chars)));
        if (name.empty() || xlsx_name_taken(taken_lower, name)) {
            const std::string fallback = std::string(xlsx_default_sheet) + std::to_string(p);
            name = fallback;
            // The fallback may itself be taken: if sheet 1 is called "Лист2" and sheet 2 has no
            // name, sheet 2 becomes "Лист2 (2)". The suffix is ASCII, so its byte size equals its
            // characters; " (2)" leaves 27 of the 31 for the fallback. Each `n` gives a different
            // name, so the search ends.
            for (std::size_t n = 2; xlsx_name_taken(taken_lower, name); ++n) {
                const std::string suffix = " (" + std::to_string(n) + ")";
                name = std::string(text::take_chars(fallback, xlsx_sheet_name_chars - suffix.size())) + suffix;
            }
        }
        taken_lower.push_back(text::to_lower(name));
        names.push_back(std::move(name));
    }
    return names;
}

// Takes a zero-based index. Letters come out last one first, hence the insertion at the front.
// There is no zero digit, so each step up subtracts one: 27 gives 'B', then 27 / 26 - 1 = 0 gives
// 'A', making "AB". Likewise 25 is "Z" and 26 is "AA".
std::string xlsx_column_letters(std::size_t index)
{
    std::string letters;
    while (true) {
        letters.insert(letters.begin(), static_cast<char>('A' + index % 26));
        if (index < 26)
            return letters;
        index = index / 26 - 1;
    }
}

std::vector<ZipPart> xlsx_parts(std::string_view text)
{
    const std::vector<XlsxSheet> sheets = read_xlsx_sheets(text);
    const std::vector<std::string> names = xlsx_sheet_names(sheets);

    std::string content_types =
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    std::string workbook = "<workbook xmlns=\"" + std::string(xlsx_main_namespace) + "\" xmlns:r=\""
                           + std::string(xlsx_relationship_types) + "\"><sheets>";
    std::string workbook_rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // The number n ties a sheet together across the parts: its file name, its content type entry,
    // its sheetId and its relationship id. A change to one of these must be made in the others
    // too.
    for (std::size_t n = 1; n <= sheets.size(); ++n) {
        const std::string number = std::to_string(n);
        content_types += "<Override PartName=\"/xl/worksheets/sheet" + number
                         + ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        workbook += "<sheet name=\"" + xml_escape(names[n - 1]) + "\" sheetId=\"" + number + "\" r:id=\"rId" + number + "\"/>";
        workbook_rels += "<Relationship Id=\"rId" + number + "\" Type=\"" + std::string(xlsx_relationship_types)
                         + "/worksheet\" Target=\"worksheets/sheet" + number + ".xml\"/>";
    }
    content_types += "</Types>";
    // Formula cells are written without results, so the workbook asks for a full calculation when
    // it is opened.
    workbook += "</sheets><calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>";
    // The sheets use rId1 up to their count, so the styles take the next free id.
    workbook_rels += "<Relationship Id=\"rId" + std::to_string(sheets.size() + 1) + "\" Type=\""
                     + std::string(xlsx_relationship_types) + "/styles\" Target=\"styles.xml\"/></Relationships>";

    std::vector<ZipPart> parts;
    parts.push_back({"[Content_Types].xml", xlsx_part(content_types)});
    parts.push_back({"_rels/.rels", xlsx_part("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                                              "relationships\"><Relationship Id=\"rId1\" Type=\""
                                              + std::string(xlsx_relationship_types)
                                              + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>")});
    parts.push_back({"xl/workbook.xml", xlsx_part(workbook)});
    parts.push_back({"xl/_rels/workbook.xml.rels", xlsx_part(workbook_rels)});
    parts.push_back({"xl/styles.xml", xlsx_part(xlsx_styles)});
    // `xlsx_worksheet` already begins with the XML declaration; passing its result through
    // `xlsx_part` would write it twice.
    for (std::size_t n = 1; n <= sheets.size(); ++n)
        parts.push_back({"xl/worksheets/sheet" + std::to_string(n) + ".xml", xlsx_worksheet(sheets[n - 1])});
    return parts;
}

Result<std::string> tables_to_xlsx(std::string_view text, std::chrono::system_clock::time_point written)
{
    return write_zip(xlsx_parts(text), written);
}

}  // namespace kavra::docs
