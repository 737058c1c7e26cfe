/*
 * Reads PDFs end to end through extract_document_text, with the parsing done in a child process,
 * and checks both the text and the exact Russian error messages. test_extractor supplies generous
 * limits, read_pdf flattens every outcome into one string, and the fault tests tighten a single
 * limit, swap the program or set an environment variable. After the runs, no_extractor_left
 * searches /proc for extractor children that are still running. pdftotext and qpdf must be
 * installed, since the tests compare with the one and lock a file with the other.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "docs/extract_document_text.hpp"
#include "docs/pdf_text.hpp"
#include "support/office/pdf_file.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::docs {
namespace {

using kavra::test::read_file;
using kavra::test::run_program;
using kavra::test::ScopedEnv;
using kavra::test::TempDir;
using kavra::test::write_file;
using kavra::docs::test::pdf_of;
using kavra::docs::test::text_page;

// The fault tests start from this value and change one field, so the fault they see comes from
// that field and not from a slow start. The memory cap of 1024 << 20 bytes is 1 GiB.
PdfExtractor test_extractor()
{
    PdfExtractor extractor;
    extractor.program = KAVRA_INVOKE_PATH;
    // The sanitizer build of the extractor needs close to a second of CPU to start on a busy
    // machine; the endless-loop fault below sets its own short limit.
    extractor.cpu_limit = std::chrono::seconds(20);
    extractor.wall_limit = std::chrono::milliseconds(30000);
    // The resident size counts the mapped pages of the program itself, which the sanitizer
    // build has by the hundred megabytes (more when other extractors have them cached).
    extractor.memory_cap_bytes = 1024ull << 20;
    return extractor;
}

// Gives the text, "none" when the reading succeeds without a value, or "error: " and the message,
// so that every outcome can be compared as a string. The document comes from memory; /d/r.pdf is
// the name that the expected messages begin with.
std::string read_pdf(const std::string& bytes, const PdfExtractor& extractor = test_extractor())
{
    DocumentReading reading;
    reading.pdf = extractor;
    auto text = extract_document_text("/d/r.pdf", bytes, reading);
    if (!text)
        return "error: " + text.error().message;
    return text->value_or("none");
}

// Extractor processes that are children of this test program.
std::vector<pid_t> extractor_children()
{
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return found;
    while (dirent* entry = ::readdir(dir)) {
        // Process folders in /proc have all-digit names; other entries are passed over.
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file("/proc/" + name + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are read from after the last one. In "42 (a) b) S 7" that leaves " S 7": state S,
        // parent 7.
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        // The state is read only to get past it to the parent pid. Both values must convert, or
        // the entry is skipped.
        if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &parent) != 2 || parent != ::getpid())
            continue;
        // The mode argument tells extractors from other children of this process. Arguments in
        // cmdline are separated by NUL bytes, which std::string::find handles like ordinary
        // characters.
        if (read_file("/proc/" + name + "/cmdline").find(pdf_text_mode_argument) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(dir);
    return found;
}

// Polls every 20 ms for up to 10 seconds, so that a child still on its way out is not counted as
// left behind. With no extractor running it returns at once.
bool no_extractor_left()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!extractor_children().empty()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(PdfText, PagesInOrderMatchPdftotext)
{
    TempDir dir;
    const std::string pdf = pdf_of({text_page({"First page opens", "with two lines"}), text_page({"Second page"}),
                                    text_page({"Third and last page"})});
    write_file(dir / "r.pdf", pdf);
    // pdftotext serves as an independent reading of the same file; if it fails, the comparison
    // below would mean nothing, hence the ASSERT.
    const auto oracle = run_program({"pdftotext", (dir / "r.pdf").string(), (dir / "r.txt").string()}, dir.path());
    ASSERT_EQ(oracle.status, 0) << oracle.output;
    const std::string text = read_pdf(pdf);
    // Line and page breaks may differ between the two readers, so only the words and their order
    // are compared.
    EXPECT_EQ(text::collapse_whitespace(text), text::collapse_whitespace(read_file(dir / "r.txt")));
    // The literal text also catches the case where both readers agree on something wrong.
    EXPECT_EQ(text::collapse_whitespace(text), "First page opens with two lines Second page Third and last page");
    EXPECT_TRUE(no_extractor_left());
}

TEST(PdfText, RefusalsAndScans)
{
    TempDir dir;
    const std::string plain = pdf_of({text_page({"secret"})});
    write_file(dir / "plain.pdf", plain);
    // The user password is not empty, so the file cannot be opened without one. The 256 is the key
    // length in bits.
    const auto encrypted = run_program({"qpdf", "--encrypt", "user", "owner", "256", "--", (dir / "plain.pdf").string(),
                                        (dir / "locked.pdf").string()},
                                       dir.path());
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // The image-only page draws a 2 by 2 grey inline image and no text, and it gets the same
    // message as a document without pages. Neither is reported as damaged.
    const Row rows[] = {
        {"image only", pdf_of({"q 100 0 0 100 72 600 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x10\x80\xF0\x40 EI Q"}),
         "error: /d/r.pdf: в PDF нет текста (похоже на скан — текст в картинках)"},
        {"no page at all", pdf_of({}), "error: /d/r.pdf: в PDF нет текста (похоже на скан — текст в картинках)"},
        {"password", read_file(dir / "locked.pdf"), "error: /d/r.pdf: PDF не читается: документ защищён паролем"},
        {"damaged", "%PDF-1.4\nnothing here at all", "error: /d/r.pdf: PDF не читается: файл повреждён"},
        {"not a PDF", "PK\x03\x04", "error: /d/r.pdf: это не PDF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_pdf(row.bytes), row.text);
    }
    EXPECT_TRUE(no_extractor_left());
}

TEST(PdfText, FaultsInsideTheExtractorAreContained)
{
    const std::string pdf = pdf_of({text_page({"text"})});
    PdfExtractor short_cpu = test_extractor();
    // One second of CPU ends the "loop" fault soon, instead of after the usual 20 seconds.
    short_cpu.cpu_limit = std::chrono::seconds(1);
    for (const char* fault : {"abort", "loop", "allocate"}) {
        SCOPED_TRACE(fault);
        // The variable is set only for this pass of the loop. An abort, a CPU overrun and runaway
        // allocation must all give the same message.
        ScopedEnv env("KAVRA_PDF_EXTRACTOR_FAULT", std::string(fault));
        EXPECT_EQ(read_pdf(pdf, short_cpu), "error: /d/r.pdf: PDF не разобрался");
        EXPECT_TRUE(no_extractor_left());
    }
    // The wall clock stops a loop before its CPU limit does; a missing extractor is a fault too.
    PdfExtractor short_wall = test_extractor();
    // The CPU limit stays at 20 seconds here, so a loop that ends early was stopped by the 300 ms
    // wall limit.
    short_wall.wall_limit = std::chrono::milliseconds(300);
    {
        ScopedEnv env("KAVRA_PDF_EXTRACTOR_FAULT", std::string("loop"));
        EXPECT_EQ(read_pdf(pdf, short_wall), "error: /d/r.pdf: PDF не разобрался");
    }
    PdfExtractor missing = test_extractor();
    missing.program = "/nonexistent/extractor";
    EXPECT_EQ(read_pdf(pdf, missing), "error: /d/r.pdf: PDF не разобрался");
    EXPECT_TRUE(no_extractor_left());
    // And the extractor still works afterwards.
    EXPECT_EQ(read_pdf(pdf), "text");
}

// poppler is opened by the extractor when it starts, not linked into the program: a system
// without it gets a message that names the library and its package, and no crash.
TEST(PdfText, AMissingPdfLibraryIsNamedInTheError)
{
    ScopedEnv env("KAVRA_MISSING_LIBRARY", std::string("libpoppler-cpp.so.0"));
    EXPECT_EQ(read_pdf(pdf_of({text_page({"text"})})),
              "error: /d/r.pdf: PDF не читается: не удалось загрузить библиотеку libpoppler-cpp.so.0 — установите "
              "пакет libpoppler-cpp0v5");
    EXPECT_TRUE(no_extractor_left());
}

TEST(PdfText, OutputPastItsCapIsAFault)
{
    std::vector<std::string> pages(20, text_page({"a line of text that repeats on every page"}));
    PdfExtractor small = test_extractor();
    // Twenty pages of 41 characters make at least 820 bytes, well past a cap of 200. The result is
    // an error, not text cut short at the cap.
    small.output_cap_bytes = 200;
    EXPECT_EQ(read_pdf(pdf_of(pages), small), "error: /d/r.pdf: PDF не разобрался");
    EXPECT_TRUE(no_extractor_left());
}

}  // namespace
}  // namespace kavra::docs
