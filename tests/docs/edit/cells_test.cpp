/*
 * Checks how a JSON object of cell references and values is turned into edits of an xlsx package.
 * Two tests call cell_xml and json_number_text directly. The others build a small book with
 * xlsx_book, pass its bytes through edit_xlsx_cells and read single parts back out of the result.
 * Expected parts are compared as exact strings, so attribute order, white space and escaping all
 * count. Besides the edited cell, the tests pin down the effects on the rest of the book: the
 * calculation chain, the recalculation flag and the cached results of formulas.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "docs/edit/cells.hpp"
#include "docs/office_zip.hpp"
#include "support/office/xlsx_book.hpp"

namespace kavra::docs {
namespace {

using test::part_text;
using test::sheet_part;
using test::XlsxBook;
using test::xlsx_book;

TEST(CellXmlTest, WritesTheSixForms)
{
    // A style of nullopt means the s attribute is left out altogether, while a present style is
    // written even when the value is null.
    struct Case {
        const char* name;
        std::optional<std::string> style;
        CellValue value;
        const char* xml;
    };
    // The type attribute depends on the value: numbers and formulas get none, booleans get t="b"
    // with 1 or 0, and text is written inline with t="inlineStr". Quotes are escaped in text and
    // formulas as well as in attributes, and the trailing \r of the text case does not reach the
    // output. A null with a style leaves an empty cell that carries it; a null without one gives
    // an empty string, so no element is left at all.
    const Case cases[] = {
        {"number", "3", CellValue::number("42"), "<c r=\"B2\" s=\"3\"><v>42</v></c>"},
        {"true", "3", CellValue::boolean(true), "<c r=\"B2\" s=\"3\" t=\"b\"><v>1</v></c>"},
        {"false", std::nullopt, CellValue::boolean(false), "<c r=\"B2\" t=\"b\"><v>0</v></c>"},
        {"text escaped", "3", CellValue::plain_text("a<b & \"c\"\r"),
         "<c r=\"B2\" s=\"3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&lt;b &amp; &quot;c&quot;</t></is></c>"},
        {"formula escaped, no value", std::nullopt, CellValue::formula("IF(A1<2,\"x\",B1)"),
         "<c r=\"B2\"><f>IF(A1&lt;2,&quot;x&quot;,B1)</f></c>"},
        {"null keeps the style", "3", CellValue::null(), "<c r=\"B2\" s=\"3\"/>"},
        {"null without style", std::nullopt, CellValue::null(), ""},
        {"style escaped", "a\"b", CellValue::number("1"), "<c r=\"B2\" s=\"a&quot;b\"><v>1</v></c>"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cell_xml(2, 2, row.style, row.value), row.xml);
    }
}

TEST(CellXmlTest, JsonNumbersAsTheReaderRendersThem)
{
    // Integers up to 18446744073709551615, the largest unsigned 64-bit value, keep their digits;
    // the 30-digit one becomes a double and is rounded to 1.2345678901234568e29. Whole doubles
    // keep a fraction, so 1e3 gives 1000.0. The pairs also fix where the exponent form starts:
    // 1e-5 is written out as 0.00001 but 9.99e-6 is not, and 9999999999999998.0 is written out but
    // 1e16 is not.
    const std::pair<const char*, const char*> cases[] = {
        {"42", "42"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"2.0", "2.0"},
        {"1234.5", "1234.5"},
        {"0.1", "0.1"},
        {"-0.25", "-0.25"},
        {"1e3", "1000.0"},
        {"1e-5", "0.00001"},
        {"9.99e-6", "9.99e-6"},
        {"9999999999999998.0", "9999999999999998.0"},
        {"1e16", "1e16"},
        {"1.5e-7", "1.5e-7"},
        {"-2.5e20", "-2.5e20"},
        {"1e300", "1e300"},
        {"0.0", "0.0"},
        {"123456789012345678901234567890", "1.2345678901234568e29"},
    };
    for (const auto& [input, text] : cases) {
        SCOPED_TRACE(input);
        auto number = parse_json(input);
        // The next line dereferences the result, so a failed parse has to end the test here.
        ASSERT_TRUE(number);
        EXPECT_EQ(json_number_text(*number), text);
    }
}

const std::string first_sheet = "xl/worksheets/sheet1.xml";

// Edits a book whose first sheet holds `first` and returns the part `part`, or the error.
std::string edited_part(const XlsxBook& book, const std::string& cells, const std::string& part = first_sheet)
{
    auto input = parse_json(cells);
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // string, hence EXPECT.
    EXPECT_TRUE(input) << cells;
    auto edited = edit_xlsx_cells(xlsx_book(book), *input);
    // Turning a refusal into text lets callers use one string comparison for both outcomes, and a
    // mismatch then prints the reason for the refusal.
    if (!edited)
        return "error: " + edited.error().message;
    return part_text(*edited, part);
}

TEST(EditCellsTest, SetsCellsInTheSheetPart)
{
    // The starting cell is styled and points into the shared strings through t="s". A correct edit
    // has to keep s="3" and drop that type, or the new value would be read as an index.
    const std::string b2 = "<c r=\"B2\" s=\"3\" t=\"s\"><v>0</v></c>";
    const std::string styled_row = "<sheetData><row r=\"2\">" + b2 + "</row></sheetData>";
    auto with_b2 = [](const std::string& cell) { return "<sheetData><row r=\"2\">" + cell + "</row></sheetData>"; };
    struct Case {
        const char* name;
        std::string first;  // the first sheet's sheetData
        const char* cells;
        std::string result;  // the first sheet's sheetData after the edit
    };
    // Text is interpreted before it is written: "42" and "1 234,5" become the numbers 42 and
    // 1234.5, "007" stays text because a number would lose its zeros, and " = A1 " becomes the
    // formula A1 without its equals sign. Empty text acts like null. New cells and rows go in by
    // position and not by the order of the keys: {"A5":1,"A4":"x"} writes row 4 before row 5.
    // Elements without r are counted on from their predecessor, so the unnumbered row after row 4
    // is row 5 and its second cell is B5.
    const Case cases[] = {
        {"number", styled_row, R"({"B2":42})", with_b2("<c r=\"B2\" s=\"3\"><v>42</v></c>")},
        {"number as text", styled_row, R"({"B2":"42"})", with_b2("<c r=\"B2\" s=\"3\"><v>42</v></c>")},
        {"leading zeros stay text", styled_row, R"({"B2":"007"})",
         with_b2("<c r=\"B2\" s=\"3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">007</t></is></c>")},
        {"russian number", styled_row, R"({"B2":"1 234,5"})", with_b2("<c r=\"B2\" s=\"3\"><v>1234.5</v></c>")},
        {"whole double", styled_row, R"({"B2":2.0})", with_b2("<c r=\"B2\" s=\"3\"><v>2.0</v></c>")},
        {"large double", styled_row, R"({"B2":1e16})", with_b2("<c r=\"B2\" s=\"3\"><v>1e16</v></c>")},
        {"small double", styled_row, R"({"B2":1.5e-7})", with_b2("<c r=\"B2\" s=\"3\"><v>1.5e-7</v></c>")},
        {"formula", styled_row, R"j({"B2":"=SUM(B1:B1)"})j", with_b2("<c r=\"B2\" s=\"3\"><f>SUM(B1:B1)</f></c>")},
        {"formula trimmed", styled_row, R"({"B2":" = A1 "})", with_b2("<c r=\"B2\" s=\"3\"><f>A1</f></c>")},
        {"lone equals sign is text", styled_row, R"({"B2":"="})",
         with_b2("<c r=\"B2\" s=\"3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">=</t></is></c>")},
        {"boolean", styled_row, R"({"B2":true})", with_b2("<c r=\"B2\" s=\"3\" t=\"b\"><v>1</v></c>")},
        {"null keeps the style", styled_row, R"({"B2":null})", with_b2("<c r=\"B2\" s=\"3\"/>")},
        {"empty text keeps the style", styled_row, R"({"B2":""})", with_b2("<c r=\"B2\" s=\"3\"/>")},
        {"null removes an unstyled cell", with_b2("<c r=\"B2\"><v>5</v></c>"), R"({"B2":null})", with_b2("")},
        {"null on a missing cell changes nothing", styled_row, R"({"C2":null,"Z9":null})", styled_row},
        {"between cells", with_b2("<c r=\"B2\"><v>1</v></c><c r=\"D2\"><v>3</v></c>"), R"({"C2":2})",
         with_b2("<c r=\"B2\"><v>1</v></c><c r=\"C2\"><v>2</v></c><c r=\"D2\"><v>3</v></c>")},
        {"after the last cell", with_b2("<c r=\"B2\"><v>1</v></c>"), R"({"C2":2,"E2":4})",
         with_b2("<c r=\"B2\"><v>1</v></c><c r=\"C2\"><v>2</v></c><c r=\"E2\"><v>4</v></c>")},
        {"before the first cell, replacing the next", with_b2("<c r=\"C2\"><v>1</v></c>"), R"({"B2":5,"C2":6})",
         with_b2("<c r=\"B2\"><v>5</v></c><c r=\"C2\"><v>6</v></c>")},
        {"new row between rows", "<sheetData><row r=\"2\"/><row r=\"7\"/></sheetData>", R"({"A5":1})",
         "<sheetData><row r=\"2\"/><row r=\"5\"><c r=\"A5\"><v>1</v></c></row><row r=\"7\"/></sheetData>"},
        {"new rows after the last", "<sheetData><row r=\"3\"></row></sheetData>", R"({"A5":1,"A4":"x"})",
         "<sheetData><row r=\"3\"></row><row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x</t>"
         "</is></c></row><row r=\"5\"><c r=\"A5\"><v>1</v></c></row></sheetData>"},
        {"empty sheetData", "<sheetData/>", R"({"A5":1})",
         "<sheetData><row r=\"5\"><c r=\"A5\"><v>1</v></c></row></sheetData>"},
        {"empty row opens up", "<sheetData><row r=\"3\" spans=\"1:5\" /></sheetData>", R"({"B3":1,"A3":2})",
         "<sheetData><row r=\"3\" spans=\"1:5\"><c r=\"A3\"><v>2</v></c><c r=\"B3\"><v>1</v></c></row></sheetData>"},
        {"absolute reference", styled_row, R"({"Лист1!$B$2":1})", with_b2("<c r=\"B2\" s=\"3\"><v>1</v></c>")},
        {"other cell of a shared formula",
         "<sheetData><row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:B3\" si=\"0\">A2</f><v>1</v></c></row>"
         "<row r=\"3\"><c r=\"B3\" s=\"1\"><f t=\"shared\" si=\"0\"/><v>2</v></c></row></sheetData>",
         R"({"B3":7})",
         "<sheetData><row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:B3\" si=\"0\">A2</f></c></row>"
         "<row r=\"3\"><c r=\"B3\" s=\"1\"><v>7</v></c></row></sheetData>"},
        {"rows out of order: a new row goes before the first higher one in the part, a late row is found",
         "<sheetData><row r=\"7\"/><row r=\"3\"/><row r=\"2\"><c r=\"A2\"><v>1</v></c></row></sheetData>",
         R"({"A5":5,"A2":2})",
         "<sheetData><row r=\"5\"><c r=\"A5\"><v>5</v></c></row><row r=\"7\"/><row r=\"3\"/>"
         "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row></sheetData>"},
        {"row and cell numbers without r count on from the rows before",
         "<sheetData><row r=\"4\"><c r=\"C4\"><v>1</v></c></row><row><c><v>2</v></c><c><v>3</v></c></row>"
         "</sheetData>",
         R"({"B5":9})",
         "<sheetData><row r=\"4\"><c r=\"C4\"><v>1</v></c></row><row><c><v>2</v></c><c r=\"B5\"><v>9</v></c>"
         "</row></sheetData>"},
        {"a new cell in front of a formula cell that loses its typed result",
         "<sheetData><row r=\"2\"><c r=\"C2\" t=\"str\"><f>A2</f><v>x</v></c></row></sheetData>",
         R"({"B2":1})",
         "<sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c><c r=\"C2\"><f>A2</f></c></row></sheetData>"},
    };
    // Each row gets a fresh book and replaces just the first sheet's content. Since sheet_part
    // builds the whole expected part, a stray change outside sheetData would fail the comparison
    // too.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        XlsxBook book;
        book.first = row.first;
        EXPECT_EQ(edited_part(book, row.cells), sheet_part(row.result));
    }
}

TEST(EditCellsTest, FindsSheetsByName)
{
    // Latin letters in a sheet name match in either case, so both keys mean the same cell. The
    // second key, last both as written and in byte order, decides the value: 2.
    EXPECT_EQ(edited_part({}, R"({"Data!B2":1,"data!B2":2})", "xl/worksheets/sheet2.xml"),
              sheet_part("<sheetData><row r=\"2\"><c r=\"B2\"><v>2</v></c></row></sheetData>"));
    // Blanks around the quoted name are ignored, while the blank inside the apostrophes belongs to
    // the name.
    EXPECT_EQ(edited_part({}, R"({" 'Мой лист' !A1":1})", "xl/worksheets/sheet3.xml"),
              sheet_part("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"));
}

TEST(EditCellsTest, RefusesFaultyInputAndBooks)
{
    // B2 holds the text of the shared formula and its range B2:B3, which other cells refer to by
    // si="0". Overwriting it would leave them without a formula, so this cell is refused, whereas
    // a dependent cell such as B3 may be replaced.
    XlsxBook shared_formula;
    shared_formula.first = "<sheetData><row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:B3\" si=\"0\">A2</f><v>1</v></c>"
                           "</row></sheetData>";
    // The workbook still lists the third sheet; only its part is gone. That is why the expected
    // error names a missing part and not an unknown sheet.
    XlsxBook without_mine;
    without_mine.mine.reset();
    XlsxBook without_sheet_data;
    without_sheet_data.first = "<dimension ref=\"A1\"/>";
    struct Case {
        const char* name;
        XlsxBook book;
        const char* cells;
        const char* error;
    };
    // Keys are checked in byte order, so B2 is reported before Z0 although Z0 is written first. In
    // the row with two keys, 'Мой лист'!A1 starts with an apostrophe (0x27) and sorts before Z0
    // (0x5A), yet Z0 is the one reported: all keys are checked before the missing part is looked
    // for. Sheet names in Cyrillic have to match in case, unlike Latin ones. Z0 is no address
    // because rows start at 1.
    const Case cases[] = {
        {"empty", {}, "{}", "cells пуст — укажите ячейки и значения, например {\"B2\":42}"},
        {"sheet case of cyrillic letters", {}, R"({"мой лист!A1":1})",
         "листа «мой лист» нет — в книге: «Лист1», «Data», «Мой лист»"},
        {"not an address", {}, R"({"Z0":1})", "«Z0» — не адрес ячейки (пример: B2 или Лист1!B2)"},
        {"an array", {}, R"({"B2":[1]})", "B2: значение ячейки — число, текст, «=формула», true/false или null"},
        {"an object", {}, R"({"Data!B2":{}})",
         "Data!B2: значение ячейки — число, текст, «=формула», true/false или null"},
        {"first faulty key in byte order", {}, R"({"Z0":1,"B2":[1]})",
         "B2: значение ячейки — число, текст, «=формула», true/false или null"},
        {"every key checked before a part is read", without_mine, R"({"'Мой лист'!A1":1,"Z0":1})",
         "«Z0» — не адрес ячейки (пример: B2 или Лист1!B2)"},
        {"missing part", without_mine, R"({"'Мой лист'!A1":1})", "в книге нет части xl/worksheets/sheet3.xml"},
        {"anchor of a shared formula", shared_formula, R"({"B2":null})",
         "ячейка B2 — начало общей формулы или формулы массива; меняйте её в Excel"},
        {"no sheetData", without_sheet_data, R"({"A5":1})", "в листе нет таблицы ячеек (sheetData)"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto input = parse_json(row.cells);
        ASSERT_TRUE(input);
        auto edited = edit_xlsx_cells(xlsx_book(row.book), *input);
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().message, row.error);
    }
    // Bytes that cannot be opened as an archive are refused with the general message, although the
    // cells themselves are well formed.
    auto not_zip = edit_xlsx_cells("not a zip", parse_json(R"({"B2":1})").value());
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error().message, "файл повреждён или это не документ Office");
}

// The calculation chain lists the formula cells of a book and may no longer fit after an edit.
// Removing the part alone would leave dangling mentions, so its relationship and its content type
// have to go as well.
TEST(EditCellsTest, DropsTheCalculationChainAndAsksForRecalculation)
{
    XlsxBook book;
    book.calc_chain = true;
    auto edited = edit_xlsx_cells(xlsx_book(book), parse_json(R"({"B2":1})").value());
    ASSERT_TRUE(edited) << edited.error().message;
    // The text "<absent>" is how part_text reports an entry that is not in the archive.
    EXPECT_EQ(part_text(*edited, "xl/calcChain.xml"), "<absent>");
    const std::string rels = part_text(*edited, "xl/_rels/workbook.xml.rels");
    EXPECT_EQ(rels.find("calcChain"), std::string::npos) << rels;
    EXPECT_NE(rels.find("\n \n</Relationships>"), std::string::npos) << "white space around the link stays";
    // The expected part comes from a default book, so the content types must end up just as if the
    // chain had never been there.
    EXPECT_EQ(part_text(*edited, "[Content_Types].xml"), test::xlsx_content_types_part({}));
    // The flag is put in front of the attributes already there, and calcId keeps its value.
    EXPECT_NE(part_text(*edited, "xl/workbook.xml").find("<calcPr fullCalcOnLoad=\"1\" calcId=\"191029\"/>"),
              std::string::npos);
    // The archive is opened once more to compare the full list of entries, which shows that
    // calcChain.xml is gone and nothing else was lost, added or moved.
    auto zip = OfficeZip::open(*edited);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->entry_names(),
              (std::vector<std::string>{"[Content_Types].xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                        "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml",
                                        "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml"}));
}

// An edit on the third sheet: the formulas of the other two lose the results they last had, so
// that a program which trusts cached results computes them anew; plain values stay.
TEST(EditCellsTest, DropsCachedResultsOfFormulasOnEverySheet)
{
    struct Case {
        const char* name;
        const char* cells;   // row 2 of the first sheet
        const char* result;  // the same row after the edit
    };
    // The t attribute describes the type of the cached value, so it has to leave together with
    // <v>; otherwise a formula cell would declare a type for a value it lacks. Removal has to cope
    // with apostrophes, with t standing before r, and with names that only start with t, such as
    // tx. One blank goes with the attribute, which is why s="2" t='e' > becomes s="2" >. Cells
    // without <f> keep both type and value.
    const Case cases[] = {
        {"number", "<c r=\"C2\" s=\"1\"><f>B2*2</f><v>20</v></c>", "<c r=\"C2\" s=\"1\"><f>B2*2</f></c>"},
        {"typed text result", "<c r=\"C2\" t=\"str\"><f>A1&amp;\"x\"</f><v>ax</v></c>",
         "<c r=\"C2\"><f>A1&amp;\"x\"</f></c>"},
        {"error in apostrophes, spaced tag", "<c r=\"C2\" s=\"2\" t='e' ><f>1/0</f><v>#DIV/0!</v></c>",
         "<c r=\"C2\" s=\"2\" ><f>1/0</f></c>"},
        {"boolean before the reference", "<c t=\"b\" r=\"C2\"><f>TRUE()</f><v>1</v></c>",
         "<c r=\"C2\"><f>TRUE()</f></c>"},
        {"shared formula cell with an empty value", "<c r=\"C2\"><f t=\"shared\" si=\"0\"/><v/></c>",
         "<c r=\"C2\"><f t=\"shared\" si=\"0\"/></c>"},
        {"an attribute that only starts with t", "<c r=\"C2\" tx=\"1\" t=\"n\"><f>1</f><v>1</v></c>",
         "<c r=\"C2\" tx=\"1\"><f>1</f></c>"},
        {"values without formulas stay", "<c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"b\"><v>1</v></c>",
         "<c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"b\"><v>1</v></c>"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        XlsxBook book;
        book.first = std::string("<sheetData><row r=\"2\">") + row.cells + "</row></sheetData>";
        // This formula is the same in each case and proves that the second sheet is cleaned as
        // well, not just the first.
        book.data = "<sheetData><row r=\"1\"><c r=\"A1\"><f>Лист1!C2</f><v>20</v></c></row></sheetData>";
        const std::string source = xlsx_book(book);
        // The edit targets the third sheet, so any change in the first two can only come from
        // dropping cached results.
        auto edited = edit_xlsx_cells(source, parse_json(R"({"'Мой лист'!A1":1})").value());
        ASSERT_TRUE(edited) << edited.error().message;
        EXPECT_EQ(part_text(*edited, first_sheet),
                  sheet_part(std::string("<sheetData><row r=\"2\">") + row.result + "</row></sheetData>"));
        EXPECT_EQ(part_text(*edited, "xl/worksheets/sheet2.xml"),
                  sheet_part("<sheetData><row r=\"1\"><c r=\"A1\"><f>Лист1!C2</f></c></row></sheetData>"));
    }
}

TEST(EditCellsTest, SetsFullCalculationOnLoad)
{
    struct Case {
        const char* name;
        const char* tail;
        const char* result;
    };
    // An existing calcPr is changed in place: a value of false or 0 becomes 1, and one that is
    // already on stays as it is. Where the element is missing, it has to stand before those that
    // follow it in the schema. The row with fileRecoveryPr and pivotCaches lists them against
    // schema order, which shows that the new element goes before whichever comes first in the
    // text.
    const Case cases[] = {
        {"already on", "<calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/>", "<calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/>"},
        {"false", "<calcPr fullCalcOnLoad=\"false\"></calcPr>", "<calcPr fullCalcOnLoad=\"1\"></calcPr>"},
        {"zero", "<calcPr fullCalcOnLoad=\"0\"/>", "<calcPr fullCalcOnLoad=\"1\"/>"},
        {"before extLst", "<extLst><ext uri=\"x\"/></extLst>", "<calcPr fullCalcOnLoad=\"1\"/><extLst><ext uri=\"x\"/></extLst>"},
        {"earliest of the later elements", "<fileRecoveryPr/><pivotCaches/>",
         "<calcPr fullCalcOnLoad=\"1\"/><fileRecoveryPr/><pivotCaches/>"},
        {"before the end", "", "<calcPr fullCalcOnLoad=\"1\"/>"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        XlsxBook book;
        book.workbook_tail = row.tail;
        XlsxBook expected;
        expected.workbook_tail = row.result;
        // Both sides are built by the same helper from different tails, so the comparison covers
        // the entire workbook part and not just calcPr.
        EXPECT_EQ(edited_part(book, R"({"B2":1})", "xl/workbook.xml"), test::xlsx_workbook_part(expected));
    }
}

// New text is written inline in its cell, so the shared strings need no new entry. With no
// calculation chain in the book, the content types and relationships have nothing to lose either.
TEST(EditCellsTest, LeavesSharedStringsAndOtherSheetsAlone)
{
    const std::string source = xlsx_book();
    auto edited = edit_xlsx_cells(source, parse_json(R"({"B2":"новый"})").value());
    ASSERT_TRUE(edited) << edited.error().message;
    for (const char* name : {"xl/sharedStrings.xml", "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml",
                             "[Content_Types].xml", "xl/_rels/workbook.xml.rels"})
        EXPECT_EQ(part_text(*edited, name), part_text(source, name)) << name;
}

}  // namespace
}  // namespace kavra::docs
