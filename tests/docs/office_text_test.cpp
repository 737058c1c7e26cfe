/*
 * Feeds small Office packages, built in memory from XML fragments, to the text extraction and
 * compares the complete result. The helpers wrap a fragment in the markup a Word table, workbook
 * or slide needs, and they insert it as it is, so a caller writes escapes and broken markup
 * directly. read_back then folds text, error and no result into one string, which lets a table row
 * state any of the three outcomes. The path in a row matters as well: its extension picks the
 * reader, and it heads the error message. The last two tests call the tidying and the reference
 * decoding directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/extract_document_text.hpp"
#include "docs/office_text.hpp"
#include "docs/xml_events.hpp"
#include "support/office/office_package.hpp"

namespace kavra::docs::test {
namespace {

// The text, or the error's message, of a document at this path.
std::string read_back(const std::string& path, const std::string& bytes)
{
    auto text = extract_document_text(path, bytes, DocumentReading{});
    if (!text)
        return "error: " + text.error().message;
    // Success without a value means that the path is of no kind the extraction reads. That differs
    // from an empty string, which is a document with no text in it.
    if (!*text)
        return "none";
    return **text;
}

// Each element is the full markup of one cell, such as one or more paragraphs, and not plain text.
std::string cell_row(const std::vector<std::string>& cells)
{
    std::string row = "<w:tr>";
    for (const auto& cell : cells)
        row += "<w:tc>" + cell + "</w:tc>";
    return row + "</w:tr>";
}

TEST(WordText, ParagraphsTablesReferencesAndFaults)
{
    struct Row {
        const char* name;
        std::string body;
        std::string text;
    };
    // Cells are joined with a bar and the paragraphs inside one cell with a space. Three empty
    // paragraphs shrink to one blank line, while the empty-element form adds no line at all.
    // Broken markup is not an error: the walk stops there and keeps what it has, so the undeclared
    // entity yields "one" and "two" but neither "three" nor "four". The decimal 1071 and the
    // hexadecimal 42F are the same letter.
    const Row rows[] = {
        {"paragraph then a table row", paragraph("Hello") + "<w:tbl>" + cell_row({paragraph("a"), paragraph("b")}) + "</w:tbl>",
         "Hello\na | b"},
        {"two paragraphs in one cell", "<w:tbl>" + cell_row({paragraph("x") + paragraph("y"), paragraph("z")}) + "</w:tbl>",
         "x y | z"},
        {"references", paragraph("&amp;&#1071;&#x42F;&lt;"), "&ЯЯ<"},
        {"an undeclared entity stops the walk", paragraph("one") + paragraph("two&nbsp;three") + paragraph("four"),
         "one\ntwo"},
        {"three empty paragraphs", paragraph("a") + "<w:p></w:p><w:p></w:p><w:p></w:p>" + paragraph("b"), "a\n\nb"},
        {"an empty-element paragraph", paragraph("a") + "<w:p/>" + paragraph("b"), "a\nb"},
        {"breaks and tabs", "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c  </w:t></w:r></w:p>", "a\tb\nc"},
        {"a tab outside a run is dropped", "<w:p><w:tab/><w:r><w:t>a</w:t></w:r></w:p>", "a"},
        {"text outside w:t is ignored", "<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>a</w:t></w:r></w:p>", "a"},
        {"malformed halfway", paragraph("before") + "<w:p><w:r><w:t>broken</w:x>" + paragraph("after"),
         "before\nbroken"},
        {"CDATA and comments are ignored", "<w:p><w:r><w:t>a<![CDATA[b]]><!--c-->d</w:t></w:r></w:p>", "ad"},
    };
    for (const Row& row : rows) {
        // The trace adds the row's name to a failure, which would otherwise show only this shared
        // line.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_back("/d/a.docx", word_package(row.body)), row.text);
    }
}

TEST(WordText, RefusalsCarryThePath)
{
    struct Row {
        const char* name;
        std::string path;
        std::string bytes;
        std::string text;
    };
    // A part that is encrypted gives the same message as one that is absent. The extension is
    // matched without regard to case, yet the message repeats the path as it was given. For .pdf
    // the content decides: a zip package is refused, and so are three bytes, too few for the %PDF
    // signature. An empty body is a success with empty text, not a refusal.
    const Row rows[] = {
        {"no document part", "/d/a.docx", build_package({{"word/other.xml", "<x/>"}}),
         "error: /d/a.docx: в файле нет текста документа Word"},
        {"an encrypted document part", "/d/a.docx",
         build_package({{"word/document.xml", word_document(paragraph("secret")), false, "pw"}}),
         "error: /d/a.docx: в файле нет текста документа Word"},
        {"text bytes named .docx", "/d/a.DOCX", "just some text",
         "error: /d/a.DOCX: файл повреждён или это не документ Office"},
        {"a package named .pdf", "/d/a.pdf", word_package(paragraph("x")), "error: /d/a.pdf: это не PDF"},
        {"too short for a PDF", "/d/a.pdf", "%PD", "error: /d/a.pdf: это не PDF"},
        {"not a document", "/d/a.doc", "anything", "none"},
        {"an empty body is a text", "/d/a.docx", word_package(""), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_back(row.path, row.bytes), row.text);
    }
}

// Builds a workbook with one worksheet part around raw XML rows. The relation's target is relative
// to the xl folder, so the default leads to xl/worksheets/sheet1.xml. Passing other relations or
// sheets breaks or redirects that link while the worksheet itself stays in place.
std::string workbook_package(const std::string& rows, const std::string& strings = {},
                             const std::string& relations = "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>",
                             const std::string& sheets = "<sheet name=\"Лист1\" sheetId=\"1\" r:id=\"rId1\"/>")
{
    std::vector<PackageEntry> entries = {
        {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + sheets + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", "<Relationships>" + relations + "</Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
    };
    // Without strings the part is left out altogether, so most rows below also show that a
    // workbook can be read without it.
    if (!strings.empty())
        entries.push_back({"xl/sharedStrings.xml", "<sst>" + strings + "</sst>"});
    return build_package(entries);
}

// With no type the attribute is omitted, which makes the cell a plain value. For example A1, 7 and
// s give a cell whose 7 is an index into the shared strings.
std::string value_cell(const std::string& reference, const std::string& value, const std::string& type = {})
{
    return "<c r=\"" + reference + "\"" + (type.empty() ? "" : " t=\"" + type + "\"") + "><v>" + value + "</v></c>";
}

TEST(WorkbookText, CellsRowsAndSheets)
{
    // Ends in a line feed because cell text follows it. The empty sheet's row spells the header
    // out without one, since the trailing line feed is tidied away.
    const std::string head = "--- Лист «Лист1» ---\n";
    // Indexes run 0 a, 1 empty, 2 c, 3 de from two runs, 4 f. The empty item must keep its place:
    // if it were skipped, index 2 would give de instead of c.
    const std::string five_strings = "<si><t>a</t></si><si/><si><t>c</t></si><si><r><t>d</t></r><r><t>e</t></r></si><si><t>f</t></si>";
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // Skipped columns become tabs, so a lone C1 starts with two, but empty rows leave no line. A
    // boolean is true only for 1 after trimming. A formula shows its cached value, or its own text
    // if there is none. String indexes that are too large or not numeric give an empty cell, while
    // +3 is accepted. Tabs and line feeds inside a cell turn into spaces because they separate
    // cells and rows in the output. XFE is one past XFD, Excel's last column. A sheet that cannot
    // be found is skipped, and it is an error only when none is left.
    const Row rows[] = {
        {"rows 1, 2 and 5",
         workbook_package("<row r=\"1\">" + value_cell("A1", "1") + "</row><row r=\"2\">" + value_cell("A2", "2")
                          + "</row><row r=\"3\"/><row r=\"4\"><c r=\"A4\"/></row><row r=\"5\">" + value_cell("B5", "5")
                          + "</row>"),
         head + "1\n2\n\t5"},
        {"only C1", workbook_package("<row>" + value_cell("C1", "3.50") + "</row>"), head + "\t\t3.50"},
        {"booleans",
         workbook_package("<row>" + value_cell("A1", "1", "b") + value_cell("B1", "0", "b") + value_cell("C1", "true", "b")
                          + "<c r=\"D1\" t=\"b\"></c>" + value_cell("E1", " 1 ", "b") + "</row>"),
         head + "ИСТИНА\tЛОЖЬ\tЛОЖЬ\tЛОЖЬ\tИСТИНА"},
        {"formulas", workbook_package("<row><c r=\"A1\"><f>SUM(A1:A2)</f></c><c r=\"B1\"><f>A1</f><v>7</v></c></row>"),
         head + "=SUM(A1:A2)\t7"},
        {"shared strings",
         workbook_package("<row>" + value_cell("A1", "7", "s") + value_cell("B1", "2", "s") + value_cell("C1", "+3", "s")
                          + value_cell("D1", "x", "s") + value_cell("E1", "0", "s") + "</row>",
                          five_strings),
         head + "\tc\tde\t\ta"},
        {"cells without a reference follow on",
         workbook_package("<row><c><v>a</v></c><c><v>b</v></c>" + value_cell("D1", "d") + "</row>"), head + "a\tb\t\td"},
        {"inline strings lose tabs and line feeds",
         workbook_package("<row><c r=\"A1\" t=\"inlineStr\"><is><t>a&#9;b&#10;c</t></is></c></row>"), head + "a b c"},
        {"a column past XFD is dropped",
         workbook_package("<row>" + value_cell("A1", "a") + value_cell("XFE1", "far") + "</row>"), head + "a"},
        {"a later duplicate relationship wins",
         workbook_package("<row>" + value_cell("A1", "ok") + "</row>", {},
                          "<Relationship Id=\"rId1\" Target=\"missing.xml\"/>"
                          "<Relationship Id=\"rId1\" Target=\"/xl/worksheets/sheet1.xml\"/>"),
         head + "ok"},
        {"an unresolvable sheet is skipped",
         workbook_package("<row>" + value_cell("A1", "ok") + "</row>", {},
                          "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>",
                          "<sheet name=\"Нет\" r:id=\"rId9\"/><sheet name=\"Лист1\" r:id=\"rId1\"/>"),
         head + "ok"},
        {"an empty sheet keeps its header", workbook_package(""), "--- Лист «Лист1» ---"},
        {"no workbook", build_package({{"xl/other.xml", "<x/>"}}), "error: /d/b.xlsx: в файле нет книги Excel"},
        {"no readable sheet", workbook_package("", {}, "<Relationship Id=\"rId1\" Target=\"missing.xml\"/>"),
         "error: /d/b.xlsx: в книге нет листов с данными"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_back("/d/b.xlsx", row.bytes), row.text);
    }
    // The macro-enabled extension goes through the same reader and gives the same text.
    EXPECT_EQ(read_back("/d/b.xlsm", workbook_package("<row>" + value_cell("A1", "m") + "</row>")), head + "m");
}

TEST(WorkbookText, ASheetIsCutAfterTwoThousandRows)
{
    std::string rows;
    std::string expected = "--- Лист «Лист1» ---\n";
    // Builds 2500 rows but expects 2000 lines, so rows 2001 to 2500 must be missing from the
    // result.
    for (int i = 1; i <= 2500; ++i) {
        rows += "<row>" + value_cell("A" + std::to_string(i), std::to_string(i)) + "</row>";
        if (i <= 2000)
            expected += std::to_string(i) + "\n";
    }
    // The notice takes the line right after row 2000, which tells the reader of the text that the
    // sheet goes on.
    expected += "… показаны первые 2000 строк листа";
    EXPECT_EQ(read_back("/d/b.xlsx", workbook_package(rows)), expected);
}

// The text sits in a run of a paragraph inside a shape, and goes in without escaping.
std::string slide(const std::string& text)
{
    return "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text
           + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

TEST(PresentationText, SlidesInNumericOrder)
{
    // The stored order is 10, 2, 1, and sorting by name would put 10 before 2, so only numeric
    // order passes. The name with +3 counts as slide 3, and its broken XML leaves it without text.
    // Names with no number, a non-number or a number too large are left out, as is the
    // relationships part.
    const std::string bytes = build_package({
        {"ppt/slides/slide10.xml", slide("Ten")},
        {"ppt/slides/slide2.xml", slide("Two")},
        {"ppt/slides/slide1.xml", slide("One")},
        {"ppt/slides/slide.xml", slide("no number")},
        {"ppt/slides/slideX.xml", slide("not a number")},
        {"ppt/slides/slide+3.xml", "<broken"},
        {"ppt/slides/slide99999999999.xml", slide("too large")},
        {"ppt/slides/_rels/slide1.xml.rels", "<r/>"},
    });
    // Slides are parted by a blank line. Slide 3 keeps its heading with an empty text, hence three
    // line feeds in a row: the joined result is not reduced to single blank lines.
    EXPECT_EQ(read_back("/d/c.pptx", bytes),
              "--- Слайд 1 ---\nOne\n\n--- Слайд 2 ---\nTwo\n\n--- Слайд 3 ---\n\n\n--- Слайд 10 ---\nTen");
    // A package without slides is an error, not an empty text.
    EXPECT_EQ(read_back("/d/c.pptx", build_package({{"ppt/presentation.xml", "<p/>"}})),
              "error: /d/c.pptx: в презентации нет слайдов");
}

TEST(DocumentText, TidyingKeepsOneBlankLine)
{
    // The carriage return goes with the spaces at the line's end, the three blank lines in the
    // middle become one, and those at the start and end vanish.
    EXPECT_EQ(tidy_document_text("\n  a  \r\n\n \n\t\nb\n\n"), "a\n\nb");
    EXPECT_EQ(tidy_document_text(" \n\n"), "");
    // White space beyond ASCII at line ends, and a line ending in a character that is not.
    EXPECT_EQ(tidy_document_text("\u3000a\u00A0\u3000\n\u2028\nя\u00A0\nЯ\n\u00A0"), "a\n\nя\nЯ");
}

TEST(DocumentText, Unescape)
{
    struct Row {
        const char* name;
        std::string text;
    };
    // The input is what stands between the ampersand and the semicolon. Hexadecimal needs a small
    // x, though its digits may be of either case. Signs, missing digits, zero, the surrogate D800,
    // 110000 as the first value past Unicode's last code point, and a number too big to hold all
    // give an empty string, as do unknown names.
    const Row rows[] = {
        {"amp", "&"},      {"lt", "<"},        {"gt", ">"},    {"quot", "\""}, {"apos", "'"},
        {"#1071", "Я"},    {"#x42F", "Я"},     {"#X42F", ""},  {"#x42f", "Я"}, {"#0", ""},
        {"#-5", ""},       {"#+5", ""},        {"#", ""},      {"#x", ""},     {"#xD800", ""},
        {"#x110000", ""},  {"#99999999999", ""}, {"nbsp", ""}, {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name doubles as the input, so a failure's trace shows the very reference that
        // was decoded.
        EXPECT_EQ(xml_unescape(row.name), row.text);
    }
}

}  // namespace
}  // namespace kavra::docs::test
