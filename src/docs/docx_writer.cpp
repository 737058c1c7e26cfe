/*
 * Turns Markdown into the XML parts of a Word package and passes them to the ZIP writer. The text
 * is cut into lines, and each block is chosen by the first rule that fits its opening line, so the
 * order of the rules matters. Block code writes the paragraph or table frame and leaves the text
 * to the inline scanner, which splits it into runs; the run writer is where that text gets
 * escaped. The helpers append to one growing string, and the public run and paragraph functions
 * wrap them around a fresh one. Style ids and part names are repeated between the constants and
 * the code and must stay in step.
 */
#include "docs/docx_writer.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "docs/xml_escape.hpp"

namespace kavra::docs {

namespace {

constexpr std::string_view docx_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view docx_fence = "```";
constexpr std::string_view docx_code_fonts = "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>";
constexpr std::string_view docx_code_shading = "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
constexpr std::string_view docx_rule =
    "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:color=\"BFBFBF\"/></w:pBdr></w:pPr></w:p>";
// Sizes are in twips, 1440 to the inch: 11906 by 16838 is A4, and the margins come to about 2 cm
// at top and bottom, 3 cm left and 1.5 cm right. The schema wants this element last in the body,
// so docx_parts adds it after the blocks.
constexpr std::string_view docx_section =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"850\" w:bottom=\"1134\" "
    "w:left=\"1701\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>";
// Ends inside an open w:tblGrid, because the number of columns is known only once the rows are
// parsed; append_docx_table adds the columns and closes it. A width of 5000 of type pct is in
// fiftieths of a percent, that is 100%.
constexpr std::string_view docx_table_start =
    "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
    "<w:top w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:left w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:right w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
    "<w:insideH w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:insideV w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
    "</w:tblBorders><w:tblCellMar><w:left w:w=\"100\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/>"
    "</w:tblCellMar></w:tblPr><w:tblGrid>";
constexpr std::string_view docx_header_cell_properties =
    "<w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/></w:tcPr>";
// Items carry their bullet or number as ordinary text, so the package needs no numbering part.
constexpr std::string_view docx_bullet_run = "\xE2\x80\xA2\t";  // "•" and a tab

// Each Override must name a part exactly as docx_parts stores it, with a leading slash added. The
// relationship parts are covered by the "rels" default.
constexpr std::string_view docx_content_types =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";
constexpr std::string_view docx_package_rels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";
// The target is resolved from the folder of the document part, so "styles.xml" means
// word/styles.xml.
constexpr std::string_view docx_document_rels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";
constexpr std::string_view docx_document_start =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
constexpr std::string_view docx_document_end = "</w:body></w:document>";
// append_docx_body refers to Heading1 to Heading3, Quote and Code by styleId, so renaming one here
// means changing it there too. Font sizes are in half-points (22 is 11 pt), and outline levels
// count from 0.
constexpr std::string_view docx_styles =
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" "
    "w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"ru-RU\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
    "</w:docDefaults>\n"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"360\" w:after=\"120\"/>"
    "<w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"36\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"280\" w:after=\"100\"/>"
    "<w:outlineLvl w:val=\"1\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"30\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading3\"><w:name w:val=\"heading 3\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"220\" w:after=\"80\"/>"
    "<w:outlineLvl w:val=\"2\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"26\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:pPr><w:ind w:left=\"567\"/></w:pPr><w:rPr><w:i/><w:color w:val=\"595959\"/></w:rPr></w:style>\n"
    "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/><w:spacing w:after=\"0\" w:line=\"240\" "
    "w:lineRule=\"auto\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>"
    "<w:sz w:val=\"20\"/></w:rPr></w:style>\n"
    "</w:styles>";

void append_docx_run(std::string& out, std::string_view text, RunStyle style)
{
    // The inline scanner passes slices that may be empty, such as the text before a marker at the
    // start of a line; they must leave no empty run behind.
    if (text.empty())
        return;
    out += "<w:r>";
    if (style.bold || style.italic || style.code) {
        out += "<w:rPr>";
        if (style.code)
            out += docx_code_fonts;
        if (style.bold)
            out += "<w:b/>";
        if (style.italic)
            out += "<w:i/>";
        // Tested a second time because the fonts go before bold and italic and the shading after
        // them.
        if (style.code)
            out += docx_code_shading;
        out += "</w:rPr>";
    }
    // Without the attribute a reader may drop spaces at the ends of a run, and "a **b** c" would
    // lose the gaps around the bold word.
    out += "<w:t xml:space=\"preserve\">";
    append_xml_escaped(out, text);
    out += "</w:t></w:r>";
}

// "<w:p>" and the paragraph properties; the caller appends the runs and "</w:p>".
void open_docx_paragraph(std::string& out, std::optional<std::string_view> style, std::optional<int> left_indent)
{
    out += "<w:p>";
    // A plain paragraph gets no properties element at all.
    if (!style && !left_indent)
        return;
    out += "<w:pPr>";
    if (style) {
        out += "<w:pStyle w:val=\"";
        append_xml_escaped(out, *style);
        out += "\"/>";
    }
    // The indent follows the style, as the schema orders them. The first line hangs 300 to the
    // left: with an indent of 500 the item's marker starts at 200 and wrapped lines start at 500.
    if (left_indent) {
        out += "<w:ind w:left=\"";
        out += std::to_string(*left_indent);
        out += "\" w:hanging=\"300\"/>";
    }
    out += "</w:pPr>";
}

std::string docx_xml_part(std::string_view body)
{
    std::string out(docx_declaration);
    out += body;
    return out;
}

// The inline markers, the longer one first where two start at one position.
std::string_view docx_marker_at(std::string_view text, std::size_t pos)
{
    // Expects `pos` to be at one of the marker characters. Only the star has a double form; "__"
    // is read as two single markers.
    if (text.substr(pos).starts_with("**"))
        return "**";
    return text.substr(pos, 1);
}

// Works by recursion: the text between two emphasis markers is scanned again with the wider style,
// and each level gets a shorter text, so it ends. For "a **b *c* d** e" the runs are "a ", bold "b
// ", bold italic "c", bold " d" and " e".
void append_markdown_runs(std::string& out, std::string_view text, RunStyle base)
{
    // Everything before `pos` has already been written, and each pass moves it forward by at least
    // one marker.
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find_first_of("`*_", pos);
        if (open == std::string_view::npos) {
            append_docx_run(out, text.substr(pos), base);
            return;
        }
        const std::string_view marker = docx_marker_at(text, open);
        const std::size_t inner = open + marker.size();
        const std::size_t close = text.find(marker, inner);
        if (close == std::string_view::npos || close == inner) {
            // Unmatched, or nothing between: the marker stays as typed.
            append_docx_run(out, text.substr(pos, inner - pos), base);
            // Goes on after the whole marker, so the second star of an unmatched "**" is not tried
            // again as an italic one.
            pos = inner;
            continue;
        }
        append_docx_run(out, text.substr(pos, open - pos), base);
        const std::string_view between = text.substr(inner, close - inner);
        // A copy, so the text after the closing marker goes back to `base`.
        RunStyle nested = base;
        if (marker == "`") {
            nested.code = true;
            // Written directly instead of scanned again, which keeps stars and underscores in code
            // as they are. Formatting from outside still applies: code within bold is bold code.
            append_docx_run(out, between, nested);
        } else {
            (marker == "**" ? nested.bold : nested.italic) = true;
            append_markdown_runs(out, between, nested);
        }
        pos = close + marker.size();
    }
}

// Left indent of a list item: 400 twips for every two bytes of leading white space, over 500.
int docx_item_indent(std::string_view line)
{
    // Needs the line before trimming. Division rounds down: three spaces give 1 * 400 + 500 = 900,
    // four give 1300.
    const std::size_t leading = line.size() - text::trim_start(line).size();
    return static_cast<int>(leading / 2) * 400 + 500;
}

// The heading level of "# " to "###### ", or 0.
std::size_t docx_heading_level(std::string_view t)
{
    std::size_t level = 0;
    while (level < t.size() && t[level] == '#')
        ++level;
    // The caller passes trimmed text, so a lone "#" has no space after it and becomes an ordinary
    // paragraph, as do seven or more signs.
    if (level == 0 || level > 6 || level >= t.size() || t[level] != ' ')
        return 0;
    return level;
}

// The digits of a numbered item ("10. x" gives "10"), or "".
std::string_view docx_item_number(std::string_view t)
{
    // Looks at the first ". " only. "See 3. x" and "1.2. x" are no items, because something other
    // than digits stands before it.
    const std::size_t dot = t.find(". ");
    if (dot == std::string_view::npos || dot == 0)
        return {};
    const std::string_view digits = t.substr(0, dot);
    for (char c : digits)
        if (c < '0' || c > '9')
            return {};
    return digits;
}

// Takes the consecutive lines of one table. Separator lines are never written as rows; one in
// second place also makes the first row a header.
void append_docx_table(std::string& out, const std::vector<std::string_view>& lines)
{
    const bool header = lines.size() >= 2 && is_table_separator_row(lines[1]);
    std::vector<std::vector<std::string>> rows;
    for (std::string_view line : lines)
        if (!is_table_separator_row(line))
            rows.push_back(parse_table_row(line));
    // The widest row sets the column count. The start value of 1 remains when the table has
    // separator lines only, so the grid is never empty.
    std::size_t columns = 1;
    if (!rows.empty()) {
        columns = 0;
        for (const auto& row : rows)
            columns = std::max(columns, row.size());
    }
    out += docx_table_start;
    for (std::size_t c = 0; c < columns; ++c)
        out += "<w:gridCol/>";
    out += "</w:tblGrid>";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const bool header_row = header && r == 0;
        out += "<w:tr>";
        for (std::size_t c = 0; c < columns; ++c) {
            out += "<w:tc>";
            if (header_row)
                out += docx_header_cell_properties;
            RunStyle base;
            base.bold = header_row;
            // A shorter row is filled up with empty cells: rows of two and three cells give three
            // columns, the last one blank in the first row.
            const std::string_view cell = c < rows[r].size() ? std::string_view(rows[r][c]) : std::string_view();
            // Written for blank cells too, since a table cell must contain at least one paragraph.
            out += "<w:p>";
            append_markdown_runs(out, cell, base);
            out += "</w:p></w:tc>";
        }
        out += "</w:tr>";
    }
    out += "</w:tbl>";
}

// The same test as the table rule in append_docx_body, for lines that are still untrimmed; it
// decides how far a table reaches.
bool docx_starts_table(std::string_view line)
{
    const std::string_view t = text::trim(line);
    return !t.empty() && t.front() == '|';
}

// The document body's blocks, one line rule after another, appended to `out`.
void append_docx_body(std::string& out, std::string_view markdown)
{
    // The lines are views into `markdown`, not copies.
    const std::vector<std::string_view> lines = markdown_lines(markdown);
    // Only an estimate of how much the tags add; the string still grows when it is too low.
    out.reserve(out.size() + markdown.size() * 6);
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        const std::string_view t = text::trim(line);
        // Moved on before the rules run, so each of them can simply continue, and the fence and
        // table rules find `i` at the line after their first.
        ++i;
        // Comes before the other rules so that code lines looking like headings or tables are not
        // taken for them. The fence lines themselves, with any language name, are not written, and
        // a block that is never closed runs to the end of the text.
        if (t.starts_with(docx_fence)) {
            for (; i < lines.size(); ++i) {
                if (text::trim(lines[i]).starts_with(docx_fence)) {
                    ++i;
                    break;
                }
                // One paragraph per code line; the Code style has no space after it, so the lines
                // read as one block. The untrimmed line is written, which keeps its indentation,
                // and a blank line gives an empty paragraph.
                open_docx_paragraph(out, "Code", std::nullopt);
                append_docx_run(out, lines[i], {});
                out += "</w:p>";
            }
            continue;
        }
        if (t.starts_with('|')) {
            std::vector<std::string_view> table{line};
            while (i < lines.size() && docx_starts_table(lines[i]))
                table.push_back(lines[i++]);
            append_docx_table(out, table);
            continue;
        }
        if (const std::size_t level = docx_heading_level(t)) {
            // Styles exist for three levels only, so "#### x" to "###### x" use Heading3.
            const std::string style = "Heading" + std::to_string(std::min<std::size_t>(level, 3));
            open_docx_paragraph(out, style, std::nullopt);
            append_markdown_runs(out, text::trim(t.substr(level + 1)), {});
            out += "</w:p>";
            continue;
        }
        if (t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("\xE2\x80\xA2 "))) {
            // Lengths are in bytes: the bullet character takes three in UTF-8, plus the space.
            const std::size_t marker = t.starts_with("- ") || t.starts_with("* ") ? 2 : 4;
            open_docx_paragraph(out, std::nullopt, docx_item_indent(line));
            append_docx_run(out, docx_bullet_run, {});
            append_markdown_runs(out, t.substr(marker), {});
            out += "</w:p>";
            continue;
        }
        if (const std::string_view digits = docx_item_number(t); !digits.empty()) {
            open_docx_paragraph(out, std::nullopt, docx_item_indent(line));
            // The number is kept as typed, not counted anew. For "10. x" the text starts at 2 + 2
            // = 4, past the dot and the space.
            append_docx_run(out, std::string(digits) + ".\t", {});
            append_markdown_runs(out, t.substr(digits.size() + 2), {});
            out += "</w:p>";
            continue;
        }
        if (t.starts_with('>')) {
            // What follows the sign gets inline formatting only: "> # x" is a quote reading "# x".
            const std::string_view quoted = t.substr(t.starts_with("> ") ? 2 : 1);
            open_docx_paragraph(out, "Quote", std::nullopt);
            append_markdown_runs(out, text::trim(quoted), {});
            out += "</w:p>";
            continue;
        }
        // Blank lines write nothing, and neighbouring lines of plain text are not joined: each
        // becomes its own paragraph.
        if (t.empty())
            continue;
        if (t == "---" || t == "***") {
            out += docx_rule;
            continue;
        }
        out += "<w:p>";
        append_markdown_runs(out, t, {});
        out += "</w:p>";
    }
}

}  // namespace

std::string docx_run(std::string_view text, RunStyle style)
{
    std::string out;
    append_docx_run(out, text, style);
    return out;
}

// `runs` goes in unescaped and must already be XML, while the style name is escaped.
std::string docx_paragraph(std::optional<std::string_view> style, std::optional<int> left_indent, std::string_view runs)
{
    std::string out;
    open_docx_paragraph(out, style, left_indent);
    out += runs;
    out += "</w:p>";
    return out;
}

std::string markdown_runs_to_docx(std::string_view text, RunStyle base)
{
    std::string out;
    append_markdown_runs(out, text, base);
    return out;
}

std::vector<std::string> parse_table_row(std::string_view line)
{
    std::string_view t = text::trim(line);
    // Only bars at the edges go. A double bar inside still makes an empty cell: "|a||b|" gives
    // "a", "" and "b".
    while (t.starts_with('|'))
        t.remove_prefix(1);
    while (t.ends_with('|'))
        t.remove_suffix(1);
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = t.find('|', start);
        cells.emplace_back(text::trim(t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos)
            return cells;
        start = bar + 1;
    }
}

bool is_table_separator_row(std::string_view line)
{
    const std::string_view t = text::trim(line);
    if (t.empty() || t.front() != '|')
        return false;
    return t.find_first_not_of(" -:|") == std::string_view::npos;
}

std::vector<std::string_view> markdown_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        // Worked out before `stop` is replaced, while a missing line feed can still be told apart.
        // The last line then sets `start` to the end and stops the loop.
        const std::size_t next = stop == std::string_view::npos ? text.size() : stop + 1;
        if (stop == std::string_view::npos)
            stop = text.size();
        std::string_view line = text.substr(start, stop - start);
        // A carriage return at the very end of the text, with no line feed after it, stays in the
        // line.
        if (stop < text.size() && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

std::vector<ZipPart> docx_parts(std::string_view markdown)
{
    std::string document(docx_declaration);
    document += docx_document_start;
    append_docx_body(document, markdown);
    document += docx_section;
    document += docx_document_end;
    std::vector<ZipPart> parts;
    parts.push_back({"[Content_Types].xml", docx_xml_part(docx_content_types)});
    parts.push_back({"_rels/.rels", docx_xml_part(docx_package_rels)});
    parts.push_back({"word/_rels/document.xml.rels", docx_xml_part(docx_document_rels)});
    parts.push_back({"word/document.xml", std::move(document)});
    parts.push_back({"word/styles.xml", docx_xml_part(docx_styles)});
    return parts;
}

// The Markdown step has no failure of its own, since a line that fits no rule becomes a paragraph.
Result<std::string> markdown_to_docx(std::string_view markdown, std::chrono::system_clock::time_point written)
{
    return write_zip(docx_parts(markdown), written);
}

}  // namespace kavra::docs
