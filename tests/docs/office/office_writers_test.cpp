/*
 * Runs sample texts through the Word and Excel writers and judges the packages with other
 * programs: Python scripts for the structure, zipinfo for the list of parts, LibreOffice for a
 * PDF. The suite setup writes the packages into a shared temporary directory and converts them in
 * one go, before the first test starts. The tests then only read that directory, so they can run
 * in any order. Expected values are tied to the three sample texts by paragraph index and cell
 * address, so a line added to a sample shifts the numbers in the tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "docs/docx_writer.hpp"
#include "docs/xlsx_writer.hpp"
#include "support/office/office_checks.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kavra::docs {
namespace {

using kavra::test::read_file;
using kavra::test::run_program;
using kavra::test::TempDir;


// The inner underscores ask for a run that is bold and italic at once, the list starts at 10 to
// show that the number is kept, and the fenced line holds asterisks that must stay literal. The
// last table row has four cells under a header of two, which forces the table to widen.
const std::string report_markdown = "# Годовой отчёт\n"
                                    "Вступление с **важным _очень_** словом и `кодом`.\n"
                                    "## Продажи\n"
                                    "### Детали\n"
                                    "- первый пункт\n"
                                    "  - вложенный пункт\n"
                                    "10. десятый шаг\n"
                                    "> мудрая цитата\n"
                                    "---\n"
                                    "```\n"
                                    "print(\"**как есть**\")\n"
                                    "```\n"
                                    "| Регион | Сумма |\n"
                                    "|:--|--:|\n"
                                    "| Север | 100 |\n"
                                    "| Юг | 200 | Запад | Восток |\n";

// The dashes line is not a row, so the sheet has five: the header in row 1, 1 234,5 in B2, 15% in
// B3, the formula in A4 and a lone equals sign in A5. The formula's B2:B3 depends on this
// numbering.
const std::string book_text = "| Год | 2024 |\n"
                              "|---|---|\n"
                              "| a | 1 234,5 |\n"
                              "| 2025 | 15% |\n"
                              "=SUM(B2:B3)\n"
                              "=\n";

// A line with a hash starts a new sheet and gives its title. The lines below it are split by
// semicolon, comma or tab, and the comma in 1 234,5 must not split a semicolon line.
const std::string months_text = "# Январь\n"
                                "товар;цена\n"
                                "хлеб;40\n"
                                "альфа;1 234,5\n"
                                "# Февраль\n"
                                "\"a,b\",c\n"
                                "\"x\"\"y\"\n"
                                "a\t\tc\n";

// The documents the writers make, written once for the suite, with their PDF made by LibreOffice
// in one start of soffice.
class OfficeWriters : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This has to come first, since the profile path and file() dereference made_.
        made_ = std::make_unique<TempDir>();
        // The writers run while this array is filled, and a failure stays in its Result until the
        // loop below reports it by name.
        const std::pair<const char*, Result<std::string>> documents[] = {
            {"report.docx", markdown_to_docx(report_markdown)},
            {"empty.docx", markdown_to_docx("")},
            {"book.xlsx", tables_to_xlsx(book_text)},
            {"months.xlsx", tables_to_xlsx(months_text)},
            {"empty.xlsx", tables_to_xlsx("")},
        };
        // A separate profile keeps the run apart from the user's settings and from a soffice
        // already open on the default profile. The PDFs land beside the sources, so report.docx
        // gives report.pdf.
        std::vector<std::string> convert = {"soffice", "-env:UserInstallation=file://" + (made_->path() / "profile").string(),
                                            "--headless", "--convert-to", "pdf", "--outdir", made_->path().string()};
        for (const auto& [name, bytes] : documents) {
            // A failed assertion leaves the function here, before the dereference below.
            ASSERT_TRUE(bytes) << name << ": " << bytes.error().message;
            kavra::test::write_file(made_->path() / name, *bytes);
            convert.push_back((made_->path() / name).string());
        }
        // Runs after the loop because soffice needs the named files on disk when it starts.
        auto ran = run_program(convert, made_->path());
        ASSERT_EQ(ran.status, 0) << ran.output;
    }
    static void TearDownTestSuite() { made_.reset(); }

    static std::filesystem::path file(const std::string& name) { return made_->path() / name; }

    // What the Python reader of that kind makes of a file.
    static Json read_back(const std::string& script, const std::string& name)
    {
        return kavra::test::office_read_back(script, file(name), made_->path());
    }

    // The PDF's words, white space collapsed.
    static std::string pdf_words(const std::string& name)
    {
        return kavra::test::office_pdf_words(file(name), made_->path());
    }

    // Gives the entry names one per line in archive order, after unzip has tested every entry's
    // checksum. A failed test is recorded but the list is still returned, so the caller's
    // comparison runs as well.
    static std::string entries(const std::string& name)
    {
        auto tested = run_program({"unzip", "-t", file(name).string()}, made_->path());
        EXPECT_EQ(tested.status, 0) << tested.output;
        return run_program({"zipinfo", "-1", file(name).string()}, made_->path()).output;
    }

    static inline std::unique_ptr<TempDir> made_;
};

TEST_F(OfficeWriters, WordStylesRunsAndTableAsPythonDocxReadsThem)
{
    const Json read = read_back("check_docx.py", "report.docx");
    std::vector<std::string> styles;
    for (const Json& paragraph : read["paragraphs"])
        styles.push_back(paragraph["style"]);
    // Ten blocks give ten styles, the table not being among them. The two bullets, the numbered
    // step and the rule are all Normal, so a list item is told apart by its text and not by its
    // style.
    EXPECT_EQ(styles, (std::vector<std::string>{"Heading1", "Normal", "Heading2", "Heading3", "Normal", "Normal", "Normal",
                                                "Quote", "Normal", "Code"}));
    const Json& intro = read["paragraphs"][1]["runs"];
    // The five marked or plain stretches and the final full stop make six runs. The assertion
    // stops the test before the indexing below could go past the end.
    ASSERT_EQ(intro.size(), 6u) << intro.dump();
    EXPECT_EQ(intro[1], Json({{"text", "важным "}, {"bold", true}, {"italic", false}}));
    EXPECT_EQ(intro[2], Json({{"text", "очень"}, {"bold", true}, {"italic", true}}));
    EXPECT_EQ(intro[3], Json({{"text", " словом и "}, {"bold", false}, {"italic", false}}));
    EXPECT_EQ(read["paragraphs"][9]["runs"][0]["text"], "print(\"**как есть**\")");

    ASSERT_EQ(read["tables"].size(), 1u);
    const Json& table = read["tables"][0];
    // The header and two data rows count, the alignment line does not. The widest row, with four
    // cells, sets the column count, and shorter rows are filled up with empty cells.
    EXPECT_EQ(table["rows"], 3);
    EXPECT_EQ(table["columns"], 4);
    EXPECT_EQ(table["cells"][0], Json::array({"Регион", "Сумма", "", ""}));
    EXPECT_EQ(table["cells"][2], Json::array({"Юг", "200", "Запад", "Восток"}));
    // The two cells added to fill the header must be bold too.
    EXPECT_EQ(table["header_bold"], Json::array({true, true, true, true}));

    // Compares the whole list, so a part added, dropped or moved fails here.
    EXPECT_EQ(entries("report.docx"), "[Content_Types].xml\n_rels/.rels\nword/_rels/document.xml.rels\nword/document.xml\n"
                                      "word/styles.xml\n");
}

TEST_F(OfficeWriters, WordConvertsToPdfWithEveryWord)
{
    const std::string words = pdf_words("report.pdf");
    // Bullets and the number 10 are looked up as plain text of the page. The last phrase spans
    // several runs, so it is found only if the markers are gone and the spaces between runs
    // survive.
    for (const char* expected : {"Годовой отчёт", "Продажи", "Детали", "• первый пункт", "• вложенный пункт",
                                 "10. десятый шаг", "мудрая цитата", "print(\"**как есть**\")", "Регион", "Сумма", "Север",
                                 "100", "Юг", "200", "Запад", "Восток", "важным очень словом и кодом"})
        EXPECT_NE(words.find(expected), std::string::npos) << expected << " in " << words;
    EXPECT_TRUE(std::filesystem::exists(file("empty.pdf")));
}

TEST_F(OfficeWriters, ExcelCellsAsOpenpyxlReadsThem)
{
    const Json read = read_back("check_xlsx.py", "book.xlsx");
    ASSERT_EQ(read["sheets"].size(), 1u);
    const Json& sheet = read["sheets"][0];
    EXPECT_EQ(sheet["title"], "Лист1");
    // openpyxl names the first cell that scrolls, so A2 means that row 1 stays in place.
    EXPECT_EQ(sheet["frozen"], "A2");
    const Json& cells = sheet["cells"];
    EXPECT_EQ(cells["A1"], Json({{"value", "Год"}, {"type", "s"}, {"bold", true}}));
    // A header cell stays text even when it looks like a number, while 2025 in a data row becomes
    // one.
    EXPECT_EQ(cells["B1"], Json({{"value", "2024"}, {"type", "s"}, {"bold", true}}));
    EXPECT_EQ(cells["A3"], Json({{"value", 2025}, {"type", "n"}, {"bold", false}}));
    // The space groups thousands and the comma marks decimals, so 1 234,5 is stored as 1234.5.
    EXPECT_EQ(cells["B2"]["value"], 1234.5);
    EXPECT_EQ(cells["B3"]["value"], 0.15);
    EXPECT_EQ(cells["A4"], Json({{"value", "=SUM(B2:B3)"}, {"type", "f"}, {"bold", false}}));
    // An equals sign with nothing after it is text, not a formula.
    EXPECT_EQ(cells["A5"], Json({{"value", "="}, {"type", "s"}, {"bold", false}}));
    // Both widths equal the longest source text plus 2: the formula has 11 characters, and 1 234,5
    // has 7.
    EXPECT_EQ(sheet["widths"], Json({{"A", 13.0}, {"B", 9.0}}));

    // There is no shared strings part, so the text has to be stored in the sheet itself.
    EXPECT_EQ(entries("book.xlsx"), "[Content_Types].xml\n_rels/.rels\nxl/workbook.xml\nxl/_rels/workbook.xml.rels\n"
                                    "xl/styles.xml\nxl/worksheets/sheet1.xml\n");
}

TEST_F(OfficeWriters, ExcelSheetsAndDelimitedLines)
{
    const Json read = read_back("check_xlsx.py", "months.xlsx");
    ASSERT_EQ(read["sheets"].size(), 2u);
    EXPECT_EQ(read["sheets"][0]["title"], "Январь");
    EXPECT_EQ(read["sheets"][0]["cells"]["B2"]["value"], 40);
    EXPECT_EQ(read["sheets"][0]["cells"]["B3"]["value"], 1234.5);
    const Json& second = read["sheets"][1];
    EXPECT_EQ(second["title"], "Февраль");
    // Unlike the table in book.xlsx, this sheet has no dashes line marking a header, and nothing
    // is frozen.
    EXPECT_EQ(second["frozen"], nullptr);
    EXPECT_EQ(second["cells"]["A1"]["value"], "a,b");
    EXPECT_EQ(second["cells"]["B1"]["value"], "c");
    // Inside quotes a doubled quote stands for one.
    EXPECT_EQ(second["cells"]["A2"]["value"], "x\"y");
    EXPECT_EQ(second["cells"]["C3"]["value"], "c");
    // The two tabs leave an empty field between a and c: c still lands in column C, and no B3 is
    // reported.
    EXPECT_FALSE(second["cells"].contains("B3"));

    // Empty input still gives one sheet with the default title, as Excel needs at least one sheet
    // in a workbook.
    const Json empty = read_back("check_xlsx.py", "empty.xlsx");
    ASSERT_EQ(empty["sheets"].size(), 1u);
    EXPECT_EQ(empty["sheets"][0]["title"], "Лист1");
    EXPECT_EQ(empty["sheets"][0]["cells"], Json::object());
}

TEST_F(OfficeWriters, ExcelConvertsToPdfWithComputedFormula)
{
    const std::string words = pdf_words("book.pdf");
    // The formula has no stored value: its sum is computed when the book is opened.
    for (const char* expected : {"Год", "2024", "2025", "1234.5", "0.15", "1234.65"})
        EXPECT_NE(words.find(expected), std::string::npos) << expected << " in " << words;
    const std::string months = pdf_words("months.pdf");
    // The words come from both sheets, so a PDF with only the first one fails on the quoted cells.
    for (const char* expected : {"товар", "хлеб", "40", "a,b", "x\"y"})
        EXPECT_NE(months.find(expected), std::string::npos) << expected << " in " << months;
}

}  // namespace
}  // namespace kavra::docs
