/*
 * Pins the exact WordprocessingML that the Markdown writer produces. Small builders such as run
 * and paragraph put together the expected XML, and body_of cuts the body out of the finished
 * package so that block tests can ignore the fixed parts around it. Comparisons are by string, so
 * attribute order and the way text is split into runs matter as much as the meaning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/docx_writer.hpp"

namespace kavra::docs {
namespace {

// Must equal the writer's section properties byte for byte, because body_of uses this text to find
// the end of the body.
const std::string section =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"850\" w:bottom=\"1134\" "
    "w:left=\"1701\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>";

// The blocks of the body, between <w:body> and the section properties.
std::string body_of(const std::string& markdown)
{
    const std::vector<ZipPart> parts = docx_parts(markdown);
    // Index 3 is word/document.xml, a position fixed by the PackagePartsInOrder test. The 8 added
    // below is the length of "<w:body>".
    const std::string& document = parts.at(3).data;
    const std::size_t start = document.find("<w:body>") + 8;
    // Searches from the end because the section properties close the body. If they are missing the
    // check fails but the function goes on, and the result then runs to the end of the document.
    const std::size_t stop = document.rfind(section);
    EXPECT_NE(stop, std::string::npos);
    return document.substr(start, stop - start);
}

// Text goes in as it stands, so expected strings must already be XML-escaped. Without properties
// the w:rPr element is left out altogether, not written empty.
std::string run(const std::string& text, const std::string& properties = "")
{
    std::string out = "<w:r>";
    if (!properties.empty())
        out += "<w:rPr>" + properties + "</w:rPr>";
    return out + "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string paragraph(const std::string& runs, const std::string& properties = "")
{
    return "<w:p>" + (properties.empty() ? "" : "<w:pPr>" + properties + "</w:pPr>") + runs + "</w:p>";
}

std::string styled(const std::string& style) { return "<w:pStyle w:val=\"" + style + "\"/>"; }
// The rows below give 500 for a bullet at column 0 and 400 more for every two leading spaces,
// rounded down: five spaces make two levels, so 500 + 2 * 400 = 1300.
std::string indent(int left) { return "<w:ind w:left=\"" + std::to_string(left) + "\" w:hanging=\"300\"/>"; }

const std::string bold = "<w:b/>";
const std::string italic = "<w:i/>";
// Holds both the font and the shading, so it cannot simply be joined with bold: w:b belongs
// between the two, and the bold code row spells out its properties for that reason.
const std::string code = "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>"
                         "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
const std::string bullet = "\xE2\x80\xA2\t";

TEST(DocxWriter, BlocksByTheirLineRules)
{
    struct Row {
        const char* name;
        std::string markdown;
        std::string body;
    };
    // Heading levels from 3 to 6 share Heading3, and seven hashes are plain text. Inside a fence
    // markers and indentation are kept, a blank line becomes an empty Code paragraph, and a fence
    // that is never closed runs to the end of the input.
    const Row rows[] = {
        {"empty input", "", ""},
        {"heading 1", "# Итоги", "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Итоги</w:t></w:r></w:p>"},
        {"heading 2 trimmed", "  ##   Раздел  ", paragraph(run("Раздел"), styled("Heading2"))},
        {"level 5 is Heading3", "##### x", paragraph(run("x"), styled("Heading3"))},
        {"seven hashes", "####### x", paragraph(run("####### x"))},
        {"hash without space", "#x", paragraph(run("#x"))},
        {"bullet at two spaces", "  - a", paragraph(run(bullet) + run("a"), indent(900))},
        {"bullet at column 0", "- a", paragraph(run(bullet) + run("a"), indent(500))},
        {"bullet at five spaces", "     * a", paragraph(run(bullet) + run("a"), indent(1300))},
        {"bullet dot", "• пункт", paragraph(run(bullet) + run("пункт"), indent(500))},
        {"numbered item", "10. x", paragraph(run("10.\t") + run("x"), indent(500))},
        {"version label", "v1. x", paragraph(run("v1. x"))},
        {"quote", "> сказано", paragraph(run("сказано"), styled("Quote"))},
        {"quote without space", ">сказано ", paragraph(run("сказано"), styled("Quote"))},
        {"rules and blank lines", "---\n\n***\r\n",
         "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:color=\"BFBFBF\"/></w:pBdr></w:pPr></w:p>"
         "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:color=\"BFBFBF\"/></w:pBdr></w:pPr></w:p>"},
        {"three underscores", "___", paragraph(run("_") + run("_") + run("_"))},
        {"code block keeps markers and indent", "```cpp\n  **a** _b_\n\n```\nafter",
         paragraph(run("  **a** _b_"), styled("Code")) + paragraph("", styled("Code")) + paragraph(run("after"))},
        {"unclosed fence", "```\n# x\n- y", paragraph(run("# x"), styled("Code")) + paragraph(run("- y"), styled("Code"))},
        {"escaping", "a < b & \"c\"\r", paragraph(run("a &lt; b &amp; &quot;c&quot;"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(body_of(row.markdown), row.body);
    }
}

TEST(DocxWriter, InlineSpansNestAndUnmatchedMarkersStay)
{
    struct Row {
        std::string text;
        std::string runs;
    };
    // A marker without a partner joins the text before it and ends that run, so "a ** b" gives "a
    // **" and " b". In "**x *y***" bold closes at the first two of the three final stars, which
    // leaves "x *y" inside with an unmatched star and one plain star after it.
    const Row rows[] = {
        {"a **b _c_** d", run("a ") + run("b ", bold) + run("c", bold + italic) + run(" d")},
        {"**x *y***", run("x *", bold) + run("y", bold) + run("*")},
        {"2*3*4", run("2") + run("3", italic) + run("4")},
        {"a ** b", run("a **") + run(" b")},
        {"`a **b** c`", run("a **b** c", code)},
        {"****", run("**") + run("**")},
        // Properties come in the schema's order, each once, whatever the nesting.
        {"_a **b** c_", run("a ", italic) + run("b", bold + italic) + run(" c", italic)},
        {"*a _b_*", run("a ", italic) + run("b", italic)},
        {"**`x`**", run("x", "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/><w:b/>"
                             "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>")},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(markdown_runs_to_docx(row.text), row.runs);
    }
}

TEST(DocxWriter, TablesWithAndWithoutHeader)
{
    // Stops right after the opening w:tblGrid, so that each expectation can add its own number of
    // columns.
    const std::string table_start =
        "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
        "<w:top w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:left w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
        "<w:bottom w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:right w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
        "<w:insideH w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/><w:insideV w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>"
        "</w:tblBorders><w:tblCellMar><w:left w:w=\"100\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/>"
        "</w:tblCellMar></w:tblPr><w:tblGrid>";
    const std::string shade = "<w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/></w:tcPr>";
    // An empty cell still gets an empty w:p, since the format requires a paragraph in every table
    // cell.
    auto cell = [](const std::string& runs, const std::string& properties = "") {
        return "<w:tc>" + properties + "<w:p>" + runs + "</w:p></w:tc>";
    };

    // The separator as second line makes the first row a header with bold, shaded cells, and
    // yields no row itself. Bold is added to the cell's own formatting, so *b* comes out bold and
    // italic.
    EXPECT_EQ(body_of("| A | *b* |\n|:--|--|\n| 1 | 2 |\nafter"),
              table_start + "<w:gridCol/><w:gridCol/></w:tblGrid>" + "<w:tr>" + cell(run("A", bold), shade)
                  + cell(run("b", bold + italic), shade) + "</w:tr><w:tr>" + cell(run("1")) + cell(run("2"))
                  + "</w:tr></w:tbl>" + paragraph(run("after")));

    // Without a separator there is no header. The widest row sets the column count, so the
    // two-cell row is filled up with two empty cells to reach four.
    EXPECT_EQ(body_of("| a | b |\n  |c|d|e|f|"),
              table_start + "<w:gridCol/><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid><w:tr>" + cell(run("a"))
                  + cell(run("b")) + cell("") + cell("") + "</w:tr><w:tr>" + cell(run("c")) + cell(run("d"))
                  + cell(run("e")) + cell(run("f")) + "</w:tr></w:tbl>");

    // A blank line ends the table; the next "|" line starts another.
    const std::string two = body_of("| a |\n\n| b |");
    // Starting at 1 skips the table at offset 0, and 8 is the length of "</w:tbl>". Equality means
    // that the second table follows at once, so the blank line adds no paragraph.
    EXPECT_EQ(two.find("<w:tbl>", 1), two.find("</w:tbl>") + 8);
}

TEST(DocxWriter, TableRowHelpers)
{
    // Runs of pipes at either end are stripped whole, while an empty cell between two others is
    // kept. An empty line gives one empty cell, not an empty list.
    EXPECT_EQ(parse_table_row("  || a |  b ||  "), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse_table_row("|a||c|"), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(parse_table_row(""), (std::vector<std::string>{""}));
    EXPECT_TRUE(is_table_separator_row(" |:--|--:| "));
    // A separator row has to start with a pipe, apart from leading spaces; dashes and colons alone
    // are not enough.
    EXPECT_FALSE(is_table_separator_row(":--|--"));
    EXPECT_FALSE(is_table_separator_row("|--x|"));
    EXPECT_FALSE(is_table_separator_row("   "));
}

TEST(DocxWriter, PackagePartsInOrder)
{
    const std::vector<ZipPart> parts = docx_parts("x");
    std::vector<std::string> names;
    for (const ZipPart& part : parts) {
        names.push_back(part.name);
        EXPECT_TRUE(part.data.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n")) << part.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                               "word/document.xml", "word/styles.xml"}));
    EXPECT_EQ(body_of(""), "");
    // The format wants the section properties as the last child of the body, so new blocks have to
    // be written before them.
    EXPECT_TRUE(parts[3].data.ends_with(section + "</w:body></w:document>"));
}

}  // namespace
}  // namespace kavra::docs
