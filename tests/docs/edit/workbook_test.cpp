/*
 * Checks how an Excel workbook is read for editing: which sheets it lists, what its cells show and
 * where rows and cells sit in the XML. Sheet lists are read from a zip package, through the
 * workbook part and its relationships, while shared strings, cells and references are parsed
 * straight from text. Cells that point at shared strings need that list passed in beside the sheet
 * XML. Spans are checked by cutting the source string with them, so they hold only for the exact
 * string that was parsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/edit/workbook.hpp"
#include "docs/office_zip.hpp"
#include "support/office/office_package.hpp"
#include "support/office/xlsx_book.hpp"

namespace kavra::docs {
namespace {

using test::build_package;
using test::sheet_part;
using test::xlsx_book;

// Returns the Result as it is, so one helper serves both the tests that read the list and those
// that expect an error message.
Result<std::vector<SheetEntry>> sheets_of(const std::string& package)
{
    auto zip = OfficeZip::open(package);
    EXPECT_TRUE(zip);
    return read_workbook_sheets(*zip);
}

TEST(WorkbookSheetsTest, ListsSheetsInWorkbookOrderWithTheirPartPaths)
{
    auto sheets = sheets_of(xlsx_book());
    ASSERT_TRUE(sheets) << sheets.error().message;
    ASSERT_EQ(sheets->size(), 3u);
    EXPECT_EQ((*sheets)[0].name, "Лист1");
    EXPECT_EQ((*sheets)[0].path, "xl/worksheets/sheet1.xml");  // worksheets/sheet1.xml
    EXPECT_EQ((*sheets)[1].name, "Data");
    EXPECT_EQ((*sheets)[1].path, "xl/worksheets/sheet2.xml");  // /xl/worksheets/sheet2.xml
    EXPECT_EQ((*sheets)[2].name, "Мой лист");
    EXPECT_EQ((*sheets)[2].path, "xl/worksheets/sheet3.xml");  // ./worksheets/sheet3.xml
}

TEST(WorkbookSheetsTest, LeavesOutSheetsWithoutRelationshipAndRefusesBooksWithoutSheets)
{
    // Sheet A points at rId9, which has no relationship, and the second sheet has no name although
    // its rId1 resolves. Both are left out, so B alone remains.
    const std::string workbook = "<workbook xmlns:r=\"r\"><sheets><sheet name=\"A\" r:id=\"rId9\"/>"
                                 "<sheet r:id=\"rId1\"/><sheet name=\"B\" r:id=\"rId1\"/></sheets></workbook>";
    const std::string rels = "<Relationships><Relationship Id=\"rId1\" Target=\"old.xml\"/>"
                             "<Relationship Id=\"rId1\" Target=\"worksheets/b.xml\"/></Relationships>";
    auto sheets = sheets_of(build_package({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}}));
    ASSERT_TRUE(sheets) << sheets.error().message;
    ASSERT_EQ(sheets->size(), 1u);
    EXPECT_EQ((*sheets)[0].name, "B");
    EXPECT_EQ((*sheets)[0].path, "xl/worksheets/b.xml");  // the later of two equal ids

    // Without the relationships part no sheet gets a path. An empty list is reported as an error,
    // not as a book with zero sheets.
    auto no_rels = sheets_of(build_package({{"xl/workbook.xml", workbook}}));
    ASSERT_FALSE(no_rels);
    EXPECT_EQ(no_rels.error().message, "в книге нет листов");

    // A package with no workbook part fails with a different message from a workbook whose sheets
    // can't be resolved.
    auto no_workbook = sheets_of(build_package({{"word/document.xml", "<w/>"}}));
    ASSERT_FALSE(no_workbook);
    EXPECT_EQ(no_workbook.error().message, "в файле нет книги Excel");
}

TEST(SharedStringsTest, JoinsRichRunsAndKeepsIndexOfEmptyItems)
{
    // Cells refer to these strings by position, so both empty items must keep their slots:
    // dropping one would shift "xy" from index 3 to 2. Runs are joined without a separator, and
    // the phonetic run's text is joined in too, which gives "x" + "y".
    const auto strings = read_shared_strings(
        "<sst><si><r><rPr><b/></rPr><t>Ит</t></r><r><t xml:space=\"preserve\">ого &amp; всё</t></r></si>"
        "<si/><si><t/></si><si><t>x</t><rPh><t>y</t></rPh></si></sst>");
    EXPECT_EQ(strings, (std::vector<std::string>{"Итого & всё", "", "", "xy"}));
}

TEST(SheetCellsTest, ShowsValuesAsTheBookDisplaysThem)
{
    // Five entries make 0 to 4 the valid indexes: 1 gives "b", +4 gives "e", and 7 yields an empty
    // value instead of a failure.
    const std::vector<std::string> shared = {"a", "b", "c", "d", "e"};
    struct Case {
        const char* name;
        const char* cell;
        const char* value;
    };
    // The t attribute decides how the content is read: an index for s, a truth value for b, text
    // runs for inlineStr. Without it the text of v is shown unchanged, so 12.5 stays "12.5".
    const Case cases[] = {
        {"shared string", "<c r=\"A1\" t=\"s\"><v>1</v></c>", "b"},
        {"shared string with plus", "<c r=\"A1\" t=\"s\"><v>+4</v></c>", "e"},
        {"shared string past the list", "<c r=\"A1\" t=\"s\"><v>7</v></c>", ""},
        {"shared string not a number", "<c r=\"A1\" t=\"s\"><v>1x</v></c>", ""},
        {"true", "<c r=\"A1\" t=\"b\"><v>1</v></c>", "ИСТИНА"},
        {"false", "<c r=\"A1\" t=\"b\"><v>0</v></c>", "ЛОЖЬ"},
        {"other boolean", "<c r=\"A1\" t=\"b\"><v>2</v></c>", "ЛОЖЬ"},
        {"inline string", "<c r=\"A1\" t=\"inlineStr\"><is><r><t>x &lt; </t></r><r><t>y</t></r></is></c>", "x < y"},
        {"number", "<c r=\"A1\"><v>12.5</v></c>", "12.5"},
        {"formula shows its cached value", "<c r=\"A1\"><f>SUM(B1:B2)</f><v>3</v></c>", "3"},
        {"empty element", "<c r=\"A1\" s=\"2\"/>", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const SheetCells sheet = read_sheet_cells(
            sheet_part(std::string("<sheetData><row r=\"1\">") + row.cell + "</row></sheetData>"), shared);
        ASSERT_EQ(sheet.rows.size(), 1u);
        ASSERT_EQ(sheet.rows[0].cells.size(), 1u);
        EXPECT_EQ(sheet.rows[0].cells[0].value, row.value);
    }
}

TEST(SheetCellsTest, ReportsSpansFormulasAndDefaultAddresses)
{
    // The rows cover the ways an address can be given or left out: a cell without r, a row without
    // r, and a self-closed row. The two cells with si="0" share one formula, and its text stands
    // in the first of them.
    const std::string xml =
        sheet_part("<sheetData><row r=\"5\" spans=\"1:4\"><c r=\"C5\" s=\"3\" t=\"n\"><v>1</v></c><c><v>2</v></c></row>"
                   "<row r=\"7\"><c r=\"A7\"><f t=\"shared\" ref=\"A7:A8\" si=\"0\">B7*2</f><v>4</v></c></row>"
                   "<row><c r=\"A8\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row><row r=\"9\" spans=\"1:5\"/>"
                   "</sheetData>");
    const SheetCells sheet = read_sheet_cells(xml, {});
    ASSERT_EQ(sheet.rows.size(), 4u);
    const SheetRow& five = sheet.rows[0];
    EXPECT_EQ(five.number, 5u);
    // Spans are half-open: start is the offset of "<" and tag_end lies just past ">", so their
    // difference is the tag's length. close is the offset where the closing tag begins.
    EXPECT_EQ(xml.substr(five.start, five.tag_end - five.start), "<row r=\"5\" spans=\"1:4\">");
    EXPECT_EQ(xml.substr(five.close, 6), "</row>");
    EXPECT_FALSE(five.empty);
    ASSERT_EQ(five.cells.size(), 2u);
    EXPECT_EQ(xml.substr(five.cells[0].start, five.cells[0].end - five.cells[0].start),
              "<c r=\"C5\" s=\"3\" t=\"n\"><v>1</v></c>");
    EXPECT_EQ(five.cells[0].style, "3");
    EXPECT_EQ(five.cells[0].type, "n");
    EXPECT_FALSE(five.cells[0].formula);
    EXPECT_EQ(five.cells[1].column, 4u);  // no r after C5: D5
    EXPECT_EQ(five.cells[1].row, 5u);
    // A missing s attribute leaves the style unset, which is distinct from a style that was read,
    // such as "3" above.
    EXPECT_FALSE(five.cells[1].style);

    ASSERT_EQ(sheet.rows[1].cells.size(), 1u);
    EXPECT_EQ(sheet.rows[1].cells[0].formula, "B7*2");
    EXPECT_TRUE(sheet.rows[1].cells[0].formula_ref);
    EXPECT_EQ(sheet.rows[2].number, 8u);  // no r after row 7
    ASSERT_EQ(sheet.rows[2].cells.size(), 1u);
    // An empty formula still counts as present, so this cell can be told from a plain value like
    // C5, where formula is unset. Having no ref marks it as a follower of the shared formula in
    // A7.
    EXPECT_EQ(sheet.rows[2].cells[0].formula, "");
    EXPECT_FALSE(sheet.rows[2].cells[0].formula_ref);

    const SheetRow& nine = sheet.rows[3];
    EXPECT_TRUE(nine.empty);
    EXPECT_EQ(xml.substr(nine.start, nine.tag_end - nine.start), "<row r=\"9\" spans=\"1:5\"/>");
    // A self-closed row has no closing tag, so close falls back to tag_end. Code that inserts
    // cells must look at empty first, as there is no inside to insert into.
    EXPECT_EQ(nine.close, nine.tag_end);
    ASSERT_TRUE(sheet.sheet_data_end);
    EXPECT_EQ(xml.substr(*sheet.sheet_data_end, 12), "</sheetData>");
    EXPECT_FALSE(sheet.sheet_data_empty);
}

TEST(SheetCellsTest, EmptySheetDataHasNoRowsAndItsSpan)
{
    const std::string xml = sheet_part("<sheetData/>");
    const SheetCells sheet = read_sheet_cells(xml, {});
    EXPECT_TRUE(sheet.rows.empty());
    // The two fields exclude each other in these tests: a self-closed sheetData gives its whole
    // span here, while an open one gives the offset of its closing tag.
    EXPECT_FALSE(sheet.sheet_data_end);
    ASSERT_TRUE(sheet.sheet_data_empty);
    EXPECT_EQ(xml.substr(sheet.sheet_data_empty->start, sheet.sheet_data_empty->end - sheet.sheet_data_empty->start),
              "<sheetData/>");
}

TEST(SheetCellsTest, BrokenXmlKeepsWhatCameBefore)
{
    // The stray closing c tag doesn't match the open row 2, so parsing stops there. Row 2 is still
    // listed because its start tag had been read, but the end of sheetData is never reached and
    // stays unset.
    const SheetCells sheet =
        read_sheet_cells("<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"></c>", {});
    ASSERT_EQ(sheet.rows.size(), 2u);
    ASSERT_EQ(sheet.rows[0].cells.size(), 1u);
    EXPECT_EQ(sheet.rows[0].cells[0].value, "1");
    EXPECT_FALSE(sheet.sheet_data_end);
}

TEST(CellRefTest, ReadsReferencesWithinTheSheetLimits)
{
    struct Case {
        const char* text;
        std::uint32_t column;  // 0: refused
        std::uint32_t row;
    };
    // XFD1048576 is the last cell: X=24, F=6, D=4 give 24*676 + 6*26 + 4 = 16384. XFE and row
    // 1048577 are one past the limits, and the long row number would not fit in 32 bits. Outer
    // spaces, dollar signs, lower case and a leading zero are accepted, but a space inside is not.
    const Case cases[] = {
        {"B2", 2, 2},       {" $b$2 ", 2, 2}, {"XFD1048576", 16384, 1048576}, {"A01", 1, 1},
        {"AA10", 27, 10},   {"B", 0, 0},      {"2", 0, 0},                    {"B2C", 0, 0},
        {"ABCD1", 0, 0},    {"XFE1", 0, 0},   {"A0", 0, 0},                   {"A1048577", 0, 0},
        {"A99999999999", 0, 0}, {"", 0, 0},   {"B 2", 0, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        auto ref = parse_cell_ref(row.text);
        if (row.column == 0) {
            EXPECT_FALSE(ref);
            continue;
        }
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->column, row.column);
        EXPECT_EQ(ref->row, row.row);
    }
}

TEST(CellRefTest, ColumnLetters)
{
    // Letters count from 1 with no zero digit, so the cases sit on both sides of each change in
    // length: 26 is Z and 27 is AA, 702 = 26*26 + 26 is ZZ and 703 is AAA.
    const std::pair<std::uint32_t, const char*> cases[] = {{1, "A"},    {26, "Z"},    {27, "AA"},
                                                           {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
    for (const auto& [column, letters] : cases)
        EXPECT_EQ(column_letters(column), letters) << column;
}

}  // namespace
}  // namespace kavra::docs
