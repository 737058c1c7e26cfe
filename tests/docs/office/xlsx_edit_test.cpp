#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "docs/edit/cell_replace.hpp"
#include "docs/edit/cells.hpp"
#include "support/office/zip_entries.hpp"
#include "support/office/office_checks.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kavra::docs {
namespace {

using kavra::test::read_file;
using kavra::test::run_program;
using kavra::test::TempDir;


// The parts an edit of the first sheet writes anew; every other entry must come over as it was.
const std::set<std::string> first_sheet_parts = {"xl/worksheets/sheet1.xml", "xl/workbook.xml",
                                                 "xl/_rels/workbook.xml.rels", "[Content_Types].xml"};

// An openpyxl book (styles, shared strings, a shared formula with cached results, a calculation
// chain) edited both ways once for the suite, the edited books converted to PDF in one start of
// soffice and the cell edit to CSV in another.
class XlsxEdits : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        made_ = std::make_unique<TempDir>();
        auto made = run_program({kavra::test::office_python, (kavra::test::office_support_dir / "make_edit_book.py").string(), file("book.xlsx").string()},
                                made_->path());
        ASSERT_EQ(made.status, 0) << made.output;
        source_ = read_file(file("book.xlsx"));

        auto cells = edit_xlsx_cells(source_, parse_json(R"({"B2":11,"B3":42,"C3":7,"Data!B2":"новое"})").value());
        ASSERT_TRUE(cells) << cells.error().message;
        kavra::test::write_file(file("cells.xlsx"), *cells);
        auto replaced = replace_xlsx_text(source_, "Итого", "Всего", true);
        ASSERT_TRUE(replaced) << replaced.error().message;
        kavra::test::write_file(file("text.xlsx"), *replaced);

        auto converted = run_program({"soffice", "-env:UserInstallation=file://" + (made_->path() / "profile").string(),
                                      "--headless", "--convert-to", "pdf", "--outdir", made_->path().string(),
                                      file("cells.xlsx").string(), file("text.xlsx").string()},
                                     made_->path());
        ASSERT_EQ(converted.status, 0) << converted.output;
        // The first sheet as LibreOffice computes it (its formulas' results, not the ones cached), as
        // UTF-8 with commas.
        auto csv = run_program({"soffice", "-env:UserInstallation=file://" + (made_->path() / "profile").string(),
                                "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", made_->path().string(),
                                file("cells.xlsx").string()},
                               made_->path());
        ASSERT_EQ(csv.status, 0) << csv.output;
    }
    static void TearDownTestSuite() { made_.reset(); }

    static std::filesystem::path file(const std::string& name) { return made_->path() / name; }

    static Json read_back(const std::string& name)
    {
        return kavra::test::office_read_back("check_xlsx.py", file(name), made_->path());
    }

    static std::string pdf_words(const std::string& name)
    {
        return kavra::test::office_pdf_words(file(name), made_->path());
    }

    // `zipinfo -v`'s account of each entry by name, without the lines about offsets and the
    // entry's number.
    static std::map<std::string, std::string> zipinfo_entries(const std::string& name)
    {
        auto ran = run_program({"zipinfo", "-v", file(name).string()}, made_->path());
        EXPECT_EQ(ran.status, 0) << ran.output;
        std::map<std::string, std::string> entries;
        std::istringstream lines(ran.output);
        std::string line;
        std::string entry;
        std::string account;
        bool named = false;
        bool in_entry = false;  // past the archive's own account
        auto finish = [&] {
            if (!entry.empty())
                entries[entry] = account;
        };
        while (std::getline(lines, line)) {
            if (line.starts_with("Central directory entry #")) {
                finish();
                entry.clear();
                account.clear();
                named = false;
                in_entry = true;
                continue;
            }
            if (!in_entry)
                continue;
            const std::string trimmed(text::trim(line));
            if (trimmed.find("offset") != std::string::npos
                || (trimmed.starts_with("(") && trimmed.ends_with("bytes")))
                continue;
            if (!named && !trimmed.empty() && !trimmed.starts_with("---")) {
                entry = trimmed;
                named = true;
            }
            account += line + "\n";
        }
        finish();
        return entries;
    }

    // Every entry of the edited book that no edit writes keeps what it stored, read both
    // through libzip and through zipinfo; the rewritten ones keep their method and time.
    static void expect_untouched_entries_kept(const std::string& name, const std::set<std::string>& rewritten_parts)
    {
        const std::string edited = read_file(file(name));
        const auto before = test::zip_entry_facts(source_);
        const auto after = test::zip_entry_facts(edited);
        std::vector<std::string> names_before;
        for (const auto& facts : before) {
            if (facts.name != "xl/calcChain.xml")
                names_before.push_back(facts.name);
        }
        std::vector<std::string> names_after;
        for (const auto& facts : after)
            names_after.push_back(facts.name);
        EXPECT_EQ(names_after, names_before) << "the same entries in the same order, the chain left out";

        const auto zipinfo_before = zipinfo_entries("book.xlsx");
        const auto zipinfo_after = zipinfo_entries(name);
        EXPECT_EQ(zipinfo_before.size(), before.size());
        EXPECT_EQ(zipinfo_after.size(), after.size());
        for (const auto& facts : after) {
            const test::ZipEntryFacts* old = test::find_entry(before, facts.name);
            ASSERT_NE(old, nullptr) << facts.name;
            if (rewritten_parts.contains(facts.name)) {
                EXPECT_EQ(facts.method, old->method) << facts.name;
                EXPECT_EQ(facts.mtime, old->mtime) << facts.name;
                continue;
            }
            EXPECT_EQ(facts, *old);
            ASSERT_TRUE(zipinfo_after.contains(facts.name)) << facts.name;
            EXPECT_EQ(zipinfo_after.at(facts.name), zipinfo_before.at(facts.name)) << facts.name;
        }
    }

    static inline std::unique_ptr<TempDir> made_;
    static inline std::string source_;
};

TEST_F(XlsxEdits, CellEditKeepsEveryOtherEntryAsStored)
{
    std::set<std::string> rewritten = first_sheet_parts;
    rewritten.insert("xl/worksheets/sheet2.xml");
    expect_untouched_entries_kept("cells.xlsx", rewritten);
    EXPECT_EQ(test::zip_entry_text(read_file(file("cells.xlsx")), "xl/calcChain.xml"), "");
}

TEST_F(XlsxEdits, TextReplacementKeepsEveryOtherEntryAsStored)
{
    expect_untouched_entries_kept("text.xlsx", first_sheet_parts);
}

TEST_F(XlsxEdits, OpenpyxlReadsNewValuesWithOldStyles)
{
    const Json cells = read_back("cells.xlsx");
    ASSERT_EQ(cells["sheets"].size(), 2u) << cells.dump();
    const Json& first = cells["sheets"][0]["cells"];
    EXPECT_EQ(first["B3"], Json({{"value", 42}, {"type", "n"}, {"bold", true}}));
    EXPECT_EQ(first["C3"]["value"], 7);
    EXPECT_EQ(first["C2"]["value"], "=B2*2");
    EXPECT_EQ(first["A1"], Json({{"value", "Итого"}, {"type", "s"}, {"bold", true}}));
    EXPECT_EQ(cells["sheets"][1]["cells"]["B2"]["value"], "новое");
    EXPECT_EQ(cells["sheets"][1]["cells"]["A1"]["value"], "Текст");

    const Json text = read_back("text.xlsx");
    const Json& replaced = text["sheets"][0]["cells"];
    EXPECT_EQ(replaced["A1"], Json({{"value", "Всего"}, {"type", "s"}, {"bold", true}}));
    EXPECT_EQ(replaced["A5"], Json({{"value", "Всего"}, {"type", "s"}, {"bold", true}}));
    EXPECT_EQ(text["sheets"][1]["cells"]["A1"]["value"], "Текст");
}

TEST_F(XlsxEdits, LibreOfficeShowsNewValues)
{
    const std::string cells = pdf_words("cells.pdf");
    for (const char* expected : {"42.00", "новое", "Итого", "Текст"})
        EXPECT_NE(cells.find(expected), std::string::npos) << expected << " in " << cells;
    const std::string text = pdf_words("text.pdf");
    EXPECT_NE(text.find("Всего"), std::string::npos) << text;
    EXPECT_EQ(text.find("Итого"), std::string::npos) << text;
}

// LibreOffice keeps a formula's cached result on load whatever `fullCalcOnLoad` says: the sum of
// the edited cells and the shared formula's result over them must be computed anew.
TEST_F(XlsxEdits, LibreOfficeRecalculatesFormulasOverEditedCells)
{
    EXPECT_EQ(read_file(file("cells.csv")), "Итого,,\n,11,22\n,42.00,7\n,53,\nИтого,,\n");
}

}  // namespace
}  // namespace kavra::docs
