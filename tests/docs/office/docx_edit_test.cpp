/*
 * Checks that editing text in a Word file changes that text and leaves the rest of the package as
 * it was. The suite set-up produces the originals, their edited copies and PDFs of the copies in
 * one temporary directory, and the tests only read those files. Originals and copies are paired by
 * the "edited-" prefix, which the set-up and the tests must spell alike. The results are judged
 * from three sides: the zip entries, the words in the PDF, and the paragraphs and styles that
 * python-docx reports.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "docs/edit/edit_office_document.hpp"
#include "support/office/office_package.hpp"
#include "support/office/zip_entries.hpp"
#include "support/office/office_checks.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kavra::docs {
namespace {

using kavra::test::read_file;
using kavra::test::run_program;
using kavra::test::TempDir;
using namespace kavra::docs::test;


// A Word package written by hand: revisions, a hyperlink, a simple field, a text box and
// entities, in the smallest form Word and LibreOffice open.
std::string docx_edit_hand_written()
{
    // Each body paragraph is the target of one edit in the hand.docx fixture, so changing its
    // wording here means changing the edits too. The ampersand is stored as an entity, while the
    // edit asks for plain "A&B". "Страница 1" is split between an ordinary run and the run inside
    // the page field, so that match has to cross a run boundary.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:v=\"urn:schemas-microsoft-com:vml\"><w:body>"
        "<w:p><w:r><w:t>Партнёры A&amp;B работают.</w:t></w:r></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\">Сайт: </w:t></w:r><w:hyperlink r:id=\"rIdLink\"><w:r><w:t>example.org</w:t>"
        "</w:r></w:hyperlink></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\">Страница </w:t></w:r><w:fldSimple w:instr=\" PAGE \"><w:r><w:t>1</w:t></w:r>"
        "</w:fldSimple></w:p>"
        "<w:p><w:ins w:id=\"1\" w:author=\"A\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>Вставленный текст.</w:t></w:r></w:ins>"
        "<w:del w:id=\"2\" w:author=\"A\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:delText>Удалённый.</w:delText></w:r></w:del></w:p>"
        "<w:p><w:r><w:pict><v:shape style=\"width:200pt;height:50pt\"><v:textbox><w:txbxContent><w:p><w:r>"
        "<w:t>В рамке.</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>"
        "<w:sectPr/></w:body></w:document>";
    // The parts form a chain that a reader follows: the package relationships lead to
    // word/document.xml, and that part's own relationships resolve rIdLink for the hyperlink. An
    // id that differs between the document and its relationships would leave the link without a
    // target.
    return build_package({
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", document},
        {"word/_rels/document.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rIdLink\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
         "Target=\"https://example.org/\" TargetMode=\"External\"/></Relationships>",
         true},
    });
}

// Both strings are text as a reader sees it, not XML: "A&B" matches what the part stores with an
// entity.
struct DocxReplacement {
    std::string old_string;
    std::string new_string;
};

// One document and the edits made to it, one after another.
struct DocxEditedFixture {
    std::string name;
    std::vector<DocxReplacement> edits;
};

// The first two entries carry the same edits because saved.docx is a second rendering of
// styled.docx. Names must end in ".docx", since the PDF name is found by cutting off five
// characters.
const std::vector<DocxEditedFixture> docx_edit_fixtures = {
    {"styled.docx", {{"Привет", "Здравствуй"}, {"10 штук", "12 штук"}, {"Север", "Юг"}}},
    {"saved.docx", {{"Привет", "Здравствуй"}, {"10 штук", "12 штук"}, {"Север", "Юг"}}},
    {"hand.docx",
     {{"A&B", "A&C"}, {"example.org", "example.com"}, {"Страница 1", "Лист 1"}, {"Вставленный", "Добавленный"},
      {"В рамке", "В окне"}}},
};

// The documents, made once for the suite: python-docx writes styled.docx, LibreOffice saves it
// again as saved.docx, the hand-written package joins them; each is edited in place, and
// LibreOffice turns the edited ones into PDF in one start.
class DocxEdit : public ::testing::Test {
protected:
    // Later steps use the files of earlier ones, so each program's exit status is asserted before
    // going on. A failure then shows that program's output instead of a missing file further down.
    static void SetUpTestSuite()
    {
        made_ = std::make_unique<TempDir>();
        const std::filesystem::path dir = made_->path();
        auto made = run_program({kavra::test::office_python, (kavra::test::office_support_dir / "make_docx_edit_fixtures.py").string(), dir.string()}, dir);
        ASSERT_EQ(made.status, 0) << made.output;
        // LibreOffice names its output after the input, so converting docx to docx beside the
        // source would write onto styled.docx. The separate folder keeps the two apart until the
        // rename to saved.docx.
        std::filesystem::create_directories(dir / "lo");
        // The profile inside the temporary directory keeps this start apart from the user's own
        // LibreOffice settings and from an instance that may be running.
        auto saved = run_program({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                                  "--convert-to", "docx:MS Word 2007 XML", "--outdir", (dir / "lo").string(),
                                  (dir / "styled.docx").string()},
                                 dir);
        ASSERT_EQ(saved.status, 0) << saved.output;
        std::filesystem::rename(dir / "lo" / "styled.docx", dir / "saved.docx");
        kavra::test::write_file(dir / "hand.docx", docx_edit_hand_written());

        // Only the fixed arguments are set here. The loop below appends one edited file per
        // fixture, so the command must not run before the loop ends.
        std::vector<std::string> convert = {"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(),
                                            "--headless", "--convert-to", "pdf", "--outdir", (dir / "pdf").string()};
        for (const DocxEditedFixture& fixture : docx_edit_fixtures) {
            OfficeEditRequest request;
            request.path = dir / fixture.name;
            request.kind = DocKind::docx;
            // The file is read once. From here on the edits work on bytes in memory, and the
            // original on disk stays unchanged for the before and after comparisons.
            request.bytes = read_file(request.path);
            for (const DocxReplacement& edit : fixture.edits) {
                request.old_string = edit.old_string;
                request.new_string = edit.new_string;
                auto edited = edit_office_document(request, DocumentReading{});
                ASSERT_TRUE(edited) << fixture.name << ", " << edit.old_string << ": " << edited.error().message;
                // The output of one edit becomes the input of the next, so the edits add up: in
                // styled.docx the second replacement already sees "Здравствуй". Without this line
                // the written file would show none of the edits.
                request.bytes = std::move(edited->bytes);
            }
            kavra::test::write_file(dir / ("edited-" + fixture.name), request.bytes);
            convert.push_back((dir / ("edited-" + fixture.name)).string());
        }
        auto ran = run_program(convert, dir);
        ASSERT_EQ(ran.status, 0) << ran.output;
    }
    // Releases the directory object when the suite ends, not at program exit, so tests must not
    // keep using its paths afterwards.
    static void TearDownTestSuite() { made_.reset(); }

    static std::filesystem::path file(const std::string& name) { return made_->path() / name; }

    // `zipinfo -v` of each entry by name, without what moves when an entry before it changes
    // size (its offset) and without the data descriptor, which libzip does not write for an
    // entry it copies: it puts the sizes in the local header instead.
    static std::map<std::string, std::string> zipinfo_entries(const std::string& name)
    {
        auto ran = run_program({"zipinfo", "-v", file(name).string()}, made_->path());
        EXPECT_EQ(ran.status, 0) << ran.output;
        std::map<std::string, std::string> entries;
        std::istringstream lines(ran.output);
        std::string line;
        std::string current;
        // True between an entry's header line and the line that gives its name. Nothing is
        // collected in that state, because there is no key yet to file it under.
        bool want_name = false;
        while (std::getline(lines, line)) {
            if (line.starts_with("Central directory entry #")) {
                want_name = true;
                current.clear();
                continue;
            }
            // The name is taken from the first non-blank line indented by two spaces, so "
            // word/document.xml" becomes the key "word/document.xml". Blank lines and the note on
            // preceding bytes are passed over while waiting.
            if (want_name) {
                // A data descriptor of the entry before shows as "extra bytes" ahead of the name.
                if (line.starts_with("  ") && line.find_first_not_of(" ") != std::string::npos
                    && line.find("bytes preceding this file") == std::string::npos) {
                    current = line.substr(2);
                    want_name = false;
                }
                continue;
            }
            // An empty current means no entry has begun, which drops the lines about the archive
            // as a whole. The other conditions drop lines that may differ even though the entry
            // was copied faithfully.
            if (current.empty() || line.find("offset of local header") != std::string::npos
                || line.find("h) bytes") != std::string::npos || line.find("extended local header") != std::string::npos
                || line.find("bytes preceding this file") != std::string::npos)
                continue;
            entries[current] += line + "\n";
        }
        return entries;
    }

    // Gives what the check_docx.py script reports for one file as Json, with the paragraphs, runs,
    // styles and table cells that the tests index into.
    static Json read_back(const std::string& name)
    {
        return kavra::test::office_read_back("check_docx.py", file(name), made_->path());
    }

    static std::string pdf_words(const std::string& name)
    {
        // Swaps the extension: "edited-hand.docx" has 16 characters, the first 11 are kept, and
        // the result is "edited-hand.pdf". Only the edited files were converted, so the name of an
        // original has no PDF here.
        return kavra::test::office_pdf_words(made_->path() / "pdf" / (name.substr(0, name.size() - 5) + ".pdf"),
                                             made_->path());
    }

    // Static because the suite's set-up and the file helpers are static and share one directory.
    // It is null before the set-up and after the tear-down.
    static inline std::unique_ptr<TempDir> made_;
};

TEST_F(DocxEdit, UntouchedEntriesAreCopiedAsTheyWere)
{
    for (const DocxEditedFixture& fixture : docx_edit_fixtures) {
        SCOPED_TRACE(fixture.name);
        const auto before = zip_entry_facts(read_file(file(fixture.name)));
        const auto after = zip_entry_facts(read_file(file("edited-" + fixture.name)));
        // Entries are compared by position below, so equal counts are needed first, and a changed
        // order of entries fails as well.
        ASSERT_EQ(after.size(), before.size());
        const auto info_before = zipinfo_entries(fixture.name);
        const auto info_after = zipinfo_entries("edited-" + fixture.name);
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(before[i].name);
            EXPECT_EQ(after[i].name, before[i].name);
            // This is the part the edits rewrite, so its size and checksum may change. Its
            // compression method, time and attributes still have to match the original.
            if (before[i].name == "word/document.xml") {
                EXPECT_EQ(after[i].method, before[i].method);
                EXPECT_EQ(after[i].mtime, before[i].mtime);
                EXPECT_EQ(after[i].attributes, before[i].attributes);
                continue;
            }
            EXPECT_EQ(after[i], before[i]);
            // Guards the lookup by name: at() would throw if the zipinfo output had not been split
            // into entries as expected.
            ASSERT_TRUE(info_before.contains(before[i].name));
            EXPECT_EQ(info_after.at(before[i].name), info_before.at(before[i].name));
        }
        // Unpacks each entry and compares its checksum. The directory listing alone would not
        // reveal compressed data that doesn't match its record.
        auto tested = run_program({"unzip", "-t", file("edited-" + fixture.name).string()}, made_->path());
        EXPECT_EQ(tested.status, 0) << tested.output;
    }
}

TEST_F(DocxEdit, LibreOfficeShowsTheNewText)
{
    // Text is looked for in both directions: shown must appear in the PDF and gone must not. An
    // edit that added the new words but left the old ones would pass the first check and fail the
    // second.
    struct Row {
        const char* name;
        std::vector<std::string> shown;
        std::vector<std::string> gone;
    };
    const Row rows[] = {
        {"edited-styled.docx", {"Здравствуй, мир", "Итог: 12 штук.", "Юг"}, {"Привет", "10 штук", "Север"}},
        {"edited-saved.docx", {"Здравствуй, мир", "Итог: 12 штук.", "Юг"}, {"Привет", "10 штук", "Север"}},
        {"edited-hand.docx", {"Партнёры A&C работают.", "example.com", "Лист 1", "Добавленный текст."},
         {"A&B", "example.org", "Вставленный"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The search runs over the words of the whole document, so an old string fails the test
        // wherever it is left.
        const std::string words = pdf_words(row.name);
        for (const std::string& text : row.shown)
            EXPECT_NE(words.find(text), std::string::npos) << text << " in " << words;
        for (const std::string& text : row.gone)
            EXPECT_EQ(words.find(text), std::string::npos) << text << " in " << words;
    }
}

TEST_F(DocxEdit, PythonDocxReadsTheNewTextWithTheOldStyles)
{
    for (const char* name : {"styled.docx", "saved.docx"}) {
        SCOPED_TRACE(name);
        const Json before = read_back(name);
        const Json after = read_back(std::string("edited-") + name);
        // Asserted before the loop, which uses one index for both lists. It also shows that no
        // edit split or merged a paragraph.
        ASSERT_EQ(after["paragraphs"].size(), before["paragraphs"].size());
        for (std::size_t i = 0; i < before["paragraphs"].size(); ++i)
            EXPECT_EQ(after["paragraphs"][i]["style"], before["paragraphs"][i]["style"]) << i;
        // The greeting is spread over two runs, one bold and one italic. Replacing "Привет" must
        // stay in the bold run and leave ", мир" italic: new text put in the wrong run would read
        // the same but look different.
        const Json& greeting = after["paragraphs"][1]["runs"];
        ASSERT_GE(greeting.size(), 2u);
        EXPECT_EQ(greeting[0]["text"], "Здравствуй");
        EXPECT_EQ(greeting[0]["bold"], true);
        EXPECT_EQ(greeting[1]["text"], ", мир");
        EXPECT_EQ(greeting[1]["italic"], true);
        EXPECT_EQ(after["tables"][0]["cells"][1][0], "Юг");
    }
    // The loop compares a file only with its own earlier state, so a style lost before the edits
    // would go unnoticed there. Here the style name itself is fixed, and run 0 holding the whole
    // sentence shows that the edit did not cut the run in two.
    const Json styled = read_back("edited-styled.docx");
    EXPECT_EQ(styled["paragraphs"][2]["style"], "Remark");
    EXPECT_EQ(styled["paragraphs"][2]["runs"][0]["text"], "Итог: 12 штук.");
}

}  // namespace
}  // namespace kavra::docs
