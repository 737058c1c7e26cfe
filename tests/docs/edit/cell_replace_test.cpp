/*
 * Checks text replacement inside workbook cells, first through replace_xlsx_text and then through
 * edit_office_document, which also takes explicit cell values. Each case builds a package in
 * memory, edits it and compares single XML parts, so a change that leaks into another part is
 * noticed. Refusals are compared by their full message, since the wording tells the caller how to
 * correct the request.
 */
#include <gtest/gtest.h>

#include <string>

#include "docs/edit/cell_replace.hpp"
#include "docs/edit/edit_office_document.hpp"
#include "docs/edit/workbook.hpp"
#include "support/office/office_package.hpp"
#include "support/office/xlsx_book.hpp"

namespace kavra::docs {
namespace {

using test::part_text;
using test::sheet_part;
using test::XlsxBook;
using test::xlsx_book;

std::string one_row(const std::string& cells)
{
    return "<sheetData><row r=\"1\">" + cells + "</row></sheetData>";
}

// Replaces the first sheet's rows and leaves the other fields of the book at their defaults.
XlsxBook book_with(const std::string& first_cells)
{
    XlsxBook book;
    book.first = one_row(first_cells);
    return book;
}

const char* const not_found_text =
    "old_string не найден в ячейках — сверьте текст с тем, что показал Read (замена — в пределах одной ячейки)";

TEST(ReplaceCellTextTest, RewritesMatchedCellsByTheirType)
{
    struct Case {
        const char* name;
        XlsxBook book;
        const char* old_string;
        const char* new_string;
        bool replace_all;
        std::string result;  // the first sheet's sheetData after the edit
    };
    // The new text is read again according to the old type. Replacing "12" with "1 2" in 1234
    // gives "1 234", which reads as a grouped number and is stored as 1234, while "100 руб" does
    // not read as a number and turns the cell into inline text. A text cell stays text even when
    // "5" is left. Boolean words are trimmed and matched in either case.
    const Case cases[] = {
        {"shared string becomes inline with its style", {}, "Итого", "Всего", false,
         "<sheetData><row r=\"2\"><c r=\"B2\" s=\"3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Всего</t></is>"
         "</c></row></sheetData>"},
        {"number stays a number", book_with("<c r=\"A1\" s=\"2\"><v>1234</v></c>"), "12", "1 2", false,
         one_row("<c r=\"A1\" s=\"2\"><v>1234</v></c>")},
        {"number changed", book_with("<c r=\"A1\" t=\"n\"><v>100</v></c>"), "100", "150", false,
         one_row("<c r=\"A1\"><v>150</v></c>")},
        {"number becomes text", book_with("<c r=\"A1\"><v>100</v></c>"), "100", "100 руб", false,
         one_row("<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">100 руб</t></is></c>")},
        {"boolean word", book_with("<c r=\"A1\" t=\"b\"><v>1</v></c>"), "ИСТИНА", " ЛОЖЬ ", false,
         one_row("<c r=\"A1\" t=\"b\"><v>0</v></c>")},
        {"boolean word in lower case", book_with("<c r=\"A1\" t=\"b\"><v>1</v></c>"), "ИСТИНА", "ложь", false,
         one_row("<c r=\"A1\" t=\"b\"><v>0</v></c>")},
        {"boolean to true", book_with("<c r=\"A1\" t=\"b\"><v>0</v></c>"), "ЛОЖЬ", "True", false,
         one_row("<c r=\"A1\" t=\"b\"><v>1</v></c>")},
        {"boolean to text", book_with("<c r=\"A1\" t=\"b\"><v>1</v></c>"), "ИСТИНА", "да", false,
         one_row("<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">да</t></is></c>")},
        {"every occurrence with replace_all",
         book_with("<c r=\"A1\" t=\"inlineStr\"><is><t>a-a-a</t></is></c><c r=\"B1\" t=\"str\"><v>xa</v></c>"), "a",
         "b", true,
         one_row("<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">b-b-b</t></is></c>"
                 "<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">xb</t></is></c>")},
        {"text that reads as a number stays text", book_with("<c r=\"A1\" t=\"str\"><v>x5</v></c>"), "x", "", false,
         one_row("<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">5</t></is></c>")},
        {"escaped again", book_with("<c r=\"A1\" t=\"inlineStr\"><is><t>A&amp;B</t></is></c>"), "A&B", "A&C", false,
         one_row("<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">A&amp;C</t></is></c>")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string source = xlsx_book(row.book);
        auto edited = replace_xlsx_text(source, row.old_string, row.new_string, row.replace_all);
        ASSERT_TRUE(edited) << edited.error().message;
        EXPECT_EQ(part_text(*edited, "xl/worksheets/sheet1.xml"), sheet_part(row.result));
        // The edited cell gets its own inline text, so the shared string table stays as it was.
        // Changing the table entry would also change other cells that point to it.
        EXPECT_EQ(part_text(*edited, "xl/sharedStrings.xml"), part_text(source, "xl/sharedStrings.xml"));
        EXPECT_EQ(part_text(*edited, "xl/worksheets/sheet2.xml"), part_text(source, "xl/worksheets/sheet2.xml"));
    }
}

TEST(ReplaceCellTextTest, RefusesWhatItCannotChangeAlone)
{
    // A1 and C1 could be edited, but the cached value of B1 also contains "цена". The replace_all
    // case below is therefore refused as a whole, with no partly edited book returned.
    XlsxBook formula = book_with("<c r=\"A1\" t=\"inlineStr\"><is><t>цена</t></is></c>"
                                 "<c r=\"B1\"><f>A1&amp;\"!\"</f><v>цена!</v></c><c r=\"C1\"><v>цена</v></c>");
    // With no cached value there is no cell text to search, so the word inside the formula itself
    // does not count as a match.
    XlsxBook formula_without_value = book_with("<c r=\"A1\"><f>\"цена\"</f></c>");
    XlsxBook two_sheets;
    // Points B2 on the second sheet at shared string 0, the same text as B2 on the first, so one
    // search finds it on two sheets.
    two_sheets.data = "<sheetData><row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c></row></sheetData>";
    struct Case {
        const char* name;
        std::string bytes;
        const char* old_string;
        bool replace_all;
        std::string error;
    };
    // Tabs and line feeds are refused because they separate cells in the text shown to the caller.
    // That check comes before the package is opened, so "not a zip" with a tab reports the tab.
    // The count in the message is of occurrences while the list names cells: "a-a-a" counts as 3
    // but names A1 once.
    const Case cases[] = {
        {"empty old_string", xlsx_book(), "", false,
         "old_string пуст — укажите точный текст ячейки, который нужно заменить"},
        {"tab, before the book is opened", "not a zip", "x\ty", false,
         "old_string захватывает несколько ячеек — меняйте по одной ячейке или задайте ячейки полем cells"},
        {"line feed", xlsx_book(), "x\ny", true,
         "old_string захватывает несколько ячеек — меняйте по одной ячейке или задайте ячейки полем cells"},
        {"not a zip", "not a zip", "x", false, "файл повреждён или это не документ Office"},
        {"no match", xlsx_book(), "Нет такого", false, not_found_text},
        {"three in one cell", xlsx_book(book_with("<c r=\"A1\" t=\"inlineStr\"><is><t>a-a-a</t></is></c>")), "a", false,
         "old_string встречается 3 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true "
         "(найден в Лист1!A1)"},
        {"two cells on two sheets", xlsx_book(two_sheets), "Итого", false,
         "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true "
         "(найден в Лист1!B2, Data!B2)"},
        {"formula cell", xlsx_book(formula), "цена!", false,
         "в ячейке «Лист1»!B1 формула, а её значение считает Excel — задайте новую формулу или значение полем cells"},
        {"formula cell ends even replace_all", xlsx_book(formula), "цена", true,
         "в ячейке «Лист1»!B1 формула, а её значение считает Excel — задайте новую формулу или значение полем cells"},
        {"formula without a cached value", xlsx_book(formula_without_value), "цена", false, not_found_text},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto edited = replace_xlsx_text(row.bytes, row.old_string, "новое", row.replace_all);
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().message, row.error);
    }
}

TEST(ReplaceCellTextTest, PassesOverSheetsWhosePartIsMissing)
{
    XlsxBook book;
    // Leaves out the part for the first sheet. The search has to go past it to the third sheet,
    // where shared string 1 holds "Текст".
    book.first.reset();
    book.mine = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row></sheetData>";
    auto edited = replace_xlsx_text(xlsx_book(book), "Текст", "Слово", false);
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(part_text(*edited, "xl/worksheets/sheet3.xml"),
              sheet_part(one_row("<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Слово</t></is></c>")));
    // The edit must not create the part that was absent; part_text reports a missing part with
    // this marker.
    EXPECT_EQ(part_text(*edited, "xl/worksheets/sheet1.xml"), "<absent>");
}

TEST(ReplaceCellTextTest, RefusesSheetLongerThanTheReaderCut)
{
    // A stored sheet part just over 64 MiB: editing what the reader cut would lose its rest.
    std::string sheet = sheet_part(one_row("<c r=\"A1\" t=\"inlineStr\"><is><t>цена</t></is></c>"));
    // The padding alone is 64 * 1024 * 1024 = 67108864 bytes, so the sheet's own markup takes the
    // part over the limit. It goes in just before the closing tail, which leaves the matching cell
    // near the start: the edit is refused even though the text to replace is within reach.
    sheet.insert(sheet.size() - test::sheet_tail.size(), std::string(64u * 1024 * 1024, ' '));
    XlsxBook book;
    const std::string bytes = test::stored_package({
        {"[Content_Types].xml", test::xlsx_content_types_part(book)},
        {"xl/workbook.xml", test::xlsx_workbook_part(book)},
        {"xl/_rels/workbook.xml.rels", test::xlsx_rels_part(book)},
        {"xl/worksheets/sheet1.xml", sheet},
    });
    sheet.clear();
    auto edited = replace_xlsx_text(bytes, "цена", "стоимость", false);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message,
              "xl/worksheets/sheet1.xml: часть документа больше 64 МБ — правка не поддерживается");
}

TEST(ReplaceCellTextTest, BooksGoThroughTheDocumentEditEntry)
{
    OfficeEditRequest request;
    request.path = "/d/book.xlsx";
    request.kind = DocKind::xlsx;
    // The same tab error as in the direct call shows that kind xlsx is passed on to the cell
    // replacement. The book comes from the bytes field, so nothing has to exist at the path.
    request.bytes = "not a zip";
    request.old_string = "x\ty";
    auto refused = edit_office_document(request, DocumentReading{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "old_string захватывает несколько ячеек — меняйте по одной ячейке или задайте ячейки полем cells");

    request.bytes = xlsx_book();
    request.old_string = "Итого";
    request.new_string = "Всего";
    auto replaced = edit_office_document(request, DocumentReading{});
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_NE(replaced->text_before.find("Итого"), std::string::npos) << replaced->text_before;
    EXPECT_NE(replaced->text_after.find("Всего"), std::string::npos) << replaced->text_after;
    EXPECT_EQ(replaced->text_after.find("Итого"), std::string::npos) << replaced->text_after;

    // The request is reused and still holds old_string and new_string from the call before, and
    // its bytes are still the original book, not the result of the first edit. The JSON number 42
    // is stored as a plain numeric value, without a type attribute.
    request.cells = parse_json(R"({"Data!B2":42})").value();
    auto set = edit_office_document(request, DocumentReading{});
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(part_text(set->bytes, "xl/worksheets/sheet2.xml"),
              sheet_part("<sheetData><row r=\"2\"><c r=\"B2\"><v>42</v></c></row></sheetData>"));
}

}  // namespace
}  // namespace kavra::docs
