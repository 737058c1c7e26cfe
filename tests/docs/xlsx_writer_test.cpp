/*
 * Checks how plain text becomes an xlsx workbook: lines are sorted into sheets and rows, rows
 * split into fields, sheet names made valid and unique, and cells written as numbers, formulas or
 * inline text. Some tests call one stage directly, such as read_xlsx_sheets or xlsx_sheet_names;
 * others run the whole path through xlsx_parts and compare pieces of the XML. The comparison is
 * literal, so attribute order and spacing count as well as meaning. The helpers rely on the
 * worksheets coming after five fixed parts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/xlsx_writer.hpp"

namespace kavra::docs {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The sheet data of the N-th worksheet (from 1).
std::string sheet_data(const std::string& text, std::size_t n = 1)
{
    const std::vector<ZipPart> parts = xlsx_parts(text);
    // Indexes 0 to 4 hold the parts shared by the workbook, so the first worksheet is at 4 + 1 =
    // 5. at() throws if the text gave fewer sheets than asked for.
    const std::string& sheet = parts.at(4 + n).data;
    // 11 is the length of "<sheetData>", so the slice starts just after the tag.
    const std::size_t start = sheet.find("<sheetData>") + 11;
    return sheet.substr(start, sheet.find("</sheetData>") - start);
}

std::string sheet_xml(const std::string& text, std::size_t n = 1) { return xlsx_parts(text).at(4 + n).data; }

TEST(XlsxWriter, LinesSortIntoSheetsAndRows)
{
    // One and two "#" start a new sheet, while "### x" is ordinary data. Tabs, commas, semicolons
    // and "|" may each separate fields, and the choice is made line by line.
    const auto sheets = read_xlsx_sheets("| Год | 2024 |\n|---|---|\n| a | 1 234,5 |\n\n"
                                         "# Январь\nx\ty\n\n## Февраль\n### x\n\"a,b\",c\n\"x\"\"y\"\na;b,c\na;b\n"
                                         "a\t\tc\t\n# Конец");
    // The closing title has no rows after it, so it adds no fourth sheet.
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[0].name, "Лист1");
    EXPECT_TRUE(sheets[0].header);
    EXPECT_EQ(sheets[0].rows, (Rows{{"Год", "2024"}, {"a", "1 234,5"}}));
    EXPECT_EQ(sheets[1].name, "Январь");
    EXPECT_FALSE(sheets[1].header);
    EXPECT_EQ(sheets[1].rows, (Rows{{"x", "y"}}));
    EXPECT_EQ(sheets[2].name, "Февраль");
    // In the last row the empty field between two tabs is kept, but the one after the trailing tab
    // is dropped.
    EXPECT_EQ(sheets[2].rows,
              (Rows{{"### x"}, {"a,b", "c"}, {"x\"y"}, {"a", "b,c"}, {"a", "b"}, {"a", "", "c"}}));

    // A title before any row only renames; two titles in a row leave the second.
    const auto renamed = read_xlsx_sheets("# Один\n# Два\n1,2");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].name, "Два");

    // A "|" row is a header only when the next input line is a separator.
    EXPECT_FALSE(read_xlsx_sheets("| a |\n\n|---|\n| b |")[0].header);
    // Here a separator does follow the "|" row, but that row is the second of its sheet, and only
    // a first row can be the header.
    EXPECT_FALSE(read_xlsx_sheets("x\n| a |\n|---|")[0].header);

    // A workbook needs at least one sheet, so empty text still gives one, with the default name
    // and no rows.
    const auto empty = read_xlsx_sheets("");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].name, "Лист1");
    EXPECT_TRUE(empty[0].rows.empty());
}

TEST(XlsxWriter, DelimitedFields)
{
    // Spaces around a field are trimmed, and quotes may open in the middle of one: d"e;f"g becomes
    // de;fg.
    EXPECT_EQ(split_delimited_line(" a , \"b, c\" ,d\"e;f\"g", ','), (std::vector<std::string>{"a", "b, c", "de;fg"}));
    // Inside quotes a doubled quote stands for one quote character. The two semicolons after the
    // field leave two empty fields at the end.
    EXPECT_EQ(split_delimited_line("\"\"\"q\"\"\";;", ';'), (std::vector<std::string>{"\"q\"", "", ""}));
    // A quote that is never closed runs to the end of the line and is not an error.
    EXPECT_EQ(split_delimited_line("\"open, never closed", ','), (std::vector<std::string>{"open, never closed"}));
}

// A line with a semicolon outside quotes is a semicolon line: a comma in it belongs to a number
// written the Russian way, which then becomes a number cell.
TEST(XlsxWriter, SemicolonLinesKeepDecimalCommas)
{
    const auto text = [](const char* t) {
        return std::string("<is><t xml:space=\"preserve\">") + t + "</t></is>";
    };
    struct Case {
        const char* line;
        std::string row;  // the sheet's first row
    };
    // In "x;1,2,3" the second field has two commas, so it is no number and stays text. In
    // "\"a;b\",2,5" the only semicolon is quoted, so the commas separate and 2 and 5 become two
    // cells. The doubled quotes in the "say" line do not end the quoting, so its semicolon is
    // quoted too.
    const Case cases[] = {
        {"альфа;1 234,5", "<c r=\"A1\" t=\"inlineStr\">" + text("альфа") + "</c><c r=\"B1\"><v>1234.5</v></c>"},
        {"бета; 3,14 ;-0,5", "<c r=\"A1\" t=\"inlineStr\">" + text("бета")
                                   + "</c><c r=\"B1\"><v>3.14</v></c><c r=\"C1\"><v>-0.5</v></c>"},
        {"x;1,2,3", "<c r=\"A1\" t=\"inlineStr\">" + text("x") + "</c><c r=\"B1\" t=\"inlineStr\">" + text("1,2,3") + "</c>"},
        {"\"a;b\",2,5", "<c r=\"A1\" t=\"inlineStr\">" + text("a;b") + "</c><c r=\"B1\"><v>2</v></c><c r=\"C1\"><v>5</v></c>"},
        {"\"a,b\";2,5", "<c r=\"A1\" t=\"inlineStr\">" + text("a,b") + "</c><c r=\"B1\"><v>2.5</v></c>"},
        {"\"say \"\";\"\"\",7", "<c r=\"A1\" t=\"inlineStr\">" + text("say &quot;;&quot;") + "</c><c r=\"B1\"><v>7</v></c>"},
        {"2,5", "<c r=\"A1\"><v>2</v></c><c r=\"B1\"><v>5</v></c>"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(sheet_data(row.line), "<row r=\"1\">" + row.row + "</row>");
    }
}

TEST(XlsxWriter, SheetNamesUniqueAsExcelCounts)
{
    struct Row {
        const char* name;
        std::vector<std::string> titles;
        std::vector<std::string> names;
    };
    const std::string forty = "Отчёт о продажах по регионам за весь год";  // 40 characters
    // A title that is empty after cleaning, or already taken, falls back to "Лист" with the
    // sheet's position from 1. If that is taken too, a number in brackets is counted up: the third
    // sheet, titled "?", finds "лист3" and "Лист3 (2)" in use and becomes "Лист3 (3)". Names that
    // differ only in case count as the same, in Cyrillic as well. Thirty letters and " b" are cut
    // to 31 characters, and the space left at the end is then trimmed.
    const Row rows[] = {
        {"forbidden characters only", {"Первый", "[]:*?/\\"}, {"Первый", "Лист2"}},
        {"cut to 31 characters", {forty}, {"Отчёт о продажах по регионам за"}},
        {"same name", {"Итоги", "Итоги"}, {"Итоги", "Лист2"}},
        {"same name in another case", {"Итоги", "итоги"}, {"Итоги", "Лист2"}},
        {"fallback taken", {"Лист2", "???"}, {"Лист2", "Лист2 (2)"}},
        {"fallback taken twice", {"лист3", "Лист3 (2)", "?"}, {"лист3", "Лист3 (2)", "Лист3 (3)"}},
        {"apostrophes at the ends", {"'Отчёт'"}, {"Отчёт"}},
        {"apostrophes only", {" '' "}, {"Лист1"}},
        {"apostrophe inside", {"Q1 'план'x"}, {"Q1 'план'x"}},
        {"trimmed after the cut", {std::string(30, 'a') + " b"}, {std::string(30, 'a')}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<XlsxSheet> sheets;
        for (const std::string& title : row.titles)
            sheets.push_back(XlsxSheet{title, {{"x"}}, false});
        // The names come back in the order of the sheets, one for each.
        EXPECT_EQ(xlsx_sheet_names(sheets), row.names);
    }
}

TEST(XlsxWriter, ColumnLetters)
{
    // Indexes start at 0, and the letters have no zero digit, so Z is followed by AA. There are 26
    // one-letter and 26 * 26 = 676 two-letter names, which makes 701 the last of them (ZZ) and 702
    // AAA. 16383 is the last column an xlsx sheet can have.
    const std::pair<std::size_t, const char*> rows[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
    for (const auto& [index, letters] : rows)
        EXPECT_EQ(xlsx_column_letters(index), letters) << index;
}

TEST(XlsxWriter, CellsNumbersFormulasAndText)
{
    // Header cells stay text with style 1, even "2024". Below the header "1 234,5" loses its space
    // and gets a decimal point, and "15%" is stored as 0.15.
    EXPECT_EQ(sheet_data("| Год | 2024 |\n|---|---|\n| a | 1 234,5 |\n| 2025 | 15% |"),
              "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">Год</t></is></c>"
              "<c r=\"B1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">2024</t></is></c></row>"
              "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a</t></is></c>"
              "<c r=\"B2\"><v>1234.5</v></c></row>"
              "<row r=\"3\"><c r=\"A3\"><v>2025</v></c><c r=\"B3\"><v>0.15</v></c></row>");
    // A formula is stored without its leading "=", and a lone "=" has nothing to calculate, so it
    // is text. There is no header here, so 2024 is a number.
    EXPECT_EQ(sheet_data("=SUM(A2:A10)\t=\t<&>\n2024"),
              "<row r=\"1\"><c r=\"A1\"><f>SUM(A2:A10)</f></c>"
              "<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">=</t></is></c>"
              "<c r=\"C1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">&lt;&amp;&gt;</t></is></c></row>"
              "<row r=\"2\"><c r=\"A2\"><v>2024</v></c></row>");
    // An empty field keeps its column; a row of empty cells keeps its number.
    EXPECT_EQ(sheet_data("a\t\tc\n;\nz"),
              "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a</t></is></c>"
              "<c r=\"C1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">c</t></is></c></row><row r=\"2\"></row>"
              "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">z</t></is></c></row>");
}

TEST(XlsxWriter, WidthsFrozenHeaderAndEmptyWorkbook)
{
    // A column is as wide as its longest text plus 2, held between 8 and 60: 3 + 2 gives 8, 100 +
    // 2 gives 60, and 10 + 2 stays 12.
    const std::string xml = sheet_xml("| abc | " + std::string(100, 'x') + " | " + std::string(10, 'y') + " |\n|-|-|-|\n| ёжик |");
    // The sheet views, the columns and the sheet data must follow in this order, which the
    // worksheet schema fixes.
    EXPECT_NE(xml.find("<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                       "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>"
                       "<col min=\"1\" max=\"1\" width=\"8\" customWidth=\"1\"/>"
                       "<col min=\"2\" max=\"2\" width=\"60\" customWidth=\"1\"/>"
                       "<col min=\"3\" max=\"3\" width=\"12\" customWidth=\"1\"/></cols><sheetData>"),
              std::string::npos)
        << xml;
    // Width counts characters, not bytes: seven Cyrillic letters are 9 wide.
    EXPECT_NE(sheet_xml("Пятница").find("width=\"9\""), std::string::npos);

    const std::vector<ZipPart> parts = xlsx_parts("");
    std::vector<std::string> names;
    for (const ZipPart& part : parts)
        names.push_back(part.name);
    // The order matters to sheet_data and sheet_xml, which find a worksheet by its index.
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                               "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"}));
    // Without rows there are no column widths to write, and without a header no frozen pane.
    EXPECT_EQ(parts[5].data, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                             "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                             "<sheetData></sheetData></worksheet>");
    // Formula cells are written without a stored result, so the workbook asks for a full
    // calculation when it is opened.
    EXPECT_NE(parts[2].data.find("<sheets><sheet name=\"Лист1\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
                                 "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>"),
              std::string::npos);
    // The single sheet has taken rId1, so the styles get the next id.
    EXPECT_NE(parts[3].data.find("Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                                 "styles\" Target=\"styles.xml\""),
              std::string::npos);
}

}  // namespace
}  // namespace kavra::docs
