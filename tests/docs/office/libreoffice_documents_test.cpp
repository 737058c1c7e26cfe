/*
 * Checks the text extracted from Word, Excel, PowerPoint and PDF files that LibreOffice has just
 * written. The set-up converts one flat source per format into a shared temporary directory, and
 * each test extracts one result and compares it with words known from that source. The PDF text is
 * also held against the output of pdftotext.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "docs/extract_document_text.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kavra::docs {
namespace {

using kavra::test::read_file;
using kavra::test::run_program;
using kavra::test::TempDir;

const std::filesystem::path sources = std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "support" / "office";

// Real Word, Excel, PowerPoint and PDF files, made once for the suite by LibreOffice from the
// committed flat sources: one start of soffice per output format.
class LibreOfficeDocuments : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        made_ = std::make_unique<TempDir>();
        const std::string profile = "-env:UserInstallation=file://" + (made_->path() / "profile").string();
        // Each output keeps the base name of its source, so report.fodt becomes report.docx. The
        // tests open the files by these names.
        const std::pair<const char*, const char*> conversions[] = {
            {"docx", "report.fodt"}, {"xlsx", "book.fods"}, {"pptx", "deck.fodp"}, {"pdf", "pages.fodt"}};
        for (const auto& [format, source] : conversions) {
            auto ran = run_program({"soffice", profile, "--headless", "--convert-to", format, "--outdir",
                                    made_->path().string(), (sources / source).string()},
                                   made_->path());
            ASSERT_EQ(ran.status, 0) << ran.output;
        }
    }
    static void TearDownTestSuite() { made_.reset(); }

    // Folds the three outcomes into one string: the text, "none" when extraction succeeds without
    // giving text, or the message after "error: ". A failed comparison then prints the reason by
    // itself.
    static std::string text_of(const std::string& name)
    {
        DocumentReading reading;
        // Reading a PDF needs the path of a helper program, which the build passes in as a macro.
        reading.pdf.program = KAVRA_INVOKE_PATH;
        const std::string bytes = read_file(made_->path() / name);
        EXPECT_FALSE(bytes.empty()) << name << " was not made";
        auto text = extract_document_text(made_->path() / name, bytes, reading);
        if (!text)
            return "error: " + text.error().message;
        return text->value_or("none");
    }

    // The lines that are not blank.
    static std::vector<std::string> filled_lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        // The "<=" lets the text after the last newline through. For "a\nb", of size 3, start goes
        // 0, 2, 4: "a" and "b" are taken and the loop ends. An empty text gives one blank line,
        // which is skipped.
        while (start <= text.size()) {
            std::size_t stop = text.find('\n', start);
            if (stop == std::string::npos)
                stop = text.size();
            const std::string line = text.substr(start, stop - start);
            if (!text::is_blank(line))
                lines.push_back(line);
            start = stop + 1;
        }
        return lines;
    }

    static inline std::unique_ptr<TempDir> made_;
};

TEST_F(LibreOfficeDocuments, WordRowsJoinTheirCells)
{
    EXPECT_EQ(filled_lines(text_of("report.docx")),
              (std::vector<std::string>{"Quarterly report", "alpha | beta", "gamma | delta", "Closing words"}));
}

TEST_F(LibreOfficeDocuments, ExcelSheetsAsTabbedRows)
{
    // Compared whole, unlike the Word and PowerPoint texts, because the tabs between cells and the
    // blank line between sheets are part of the expected output.
    EXPECT_EQ(text_of("book.xlsx"), "--- Лист «Data» ---\nname\t3.5\nother\t7\n\n--- Лист «Second» ---\nonly");
}

TEST_F(LibreOfficeDocuments, PowerPointSlidesInOrder)
{
    EXPECT_EQ(filled_lines(text_of("deck.pptx")),
              (std::vector<std::string>{"--- Слайд 1 ---", "First slide", "--- Слайд 2 ---", "Second slide",
                                        "--- Слайд 3 ---", "Third slide"}));
}

TEST_F(LibreOfficeDocuments, PdfPagesGiveTheWordsOfPdftotext)
{
    auto oracle = run_program({"pdftotext", (made_->path() / "pages.pdf").string(), (made_->path() / "pages.txt").string()},
                              made_->path());
    ASSERT_EQ(oracle.status, 0) << oracle.output;
    // Line breaks and spacing may differ between the two extractors, so both texts are reduced to
    // single spaces before they are compared.
    const std::string words = text::collapse_whitespace(read_file(made_->path() / "pages.txt"));
    EXPECT_EQ(text::collapse_whitespace(text_of("pages.pdf")), words);
    // Fixes the words themselves: two empty texts would agree with each other and pass the
    // comparison above.
    EXPECT_EQ(words, "The first page tells how the year began. The second page holds the middle of it. The third page "
                     "closes the account.");
}

}  // namespace
}  // namespace kavra::docs
