// A Word document and an Excel book read and then edited by a run, as the program runs it: the real dispatcher,
// the production loop and the program's own documents service.
#include <gtest/gtest.h>

#include <map>

#include "agent/tools/files/reader_documents.hpp"
#include "host/app.hpp"
#include "docs/docx_writer.hpp"
#include "docs/extract_document_text.hpp"
#include "docs/xlsx_writer.hpp"
#include "support/office/office_checks.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;

// The constructor swaps in a real document reader before a test body runs, so Read and Edit here
// work on real Office bytes. Tests script the model's turns, start the run, wait for "end" and
// then take the tools' answers from results().
class OfficeEditDispatchTest : public kavra::test::AgentDispatchTest {
protected:
    OfficeEditDispatchTest()
        : AgentDispatchTest("Поправь отчёт")
    {
        // The callback below captures this local by reference, so it has to run before the
        // constructor returns. The PDF program's path comes from a build-time macro.
        docs::DocumentReading reading;
        reading.pdf.program = KAVRA_INVOKE_PATH;
        install(loop_seams(), [&](AgentServices& services) {
            services.documents = make_reader_documents(harness.app().runtime(), reading);
        });
    }

    // The answer's tool results by call id: {text, is_error}.
    std::map<std::string, std::pair<std::string, bool>> results()
    {
        // Two results with one call id would leave just the later one, so each scripted call in a
        // test needs its own id.
        std::map<std::string, std::pair<std::string, bool>> out;
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result")
                out[block.value("tool_use_id", "")] = {block.value("content", ""), block.value("is_error", false)};
        return out;
    }
};

TEST_F(OfficeEditDispatchTest, ReadThenEditChangesTheDocumentInPlace)
{
    const auto file = project.path() / "report.docx";
    kavra::test::write_file(file, docs::markdown_to_docx("# Отчёт\n\nИтог: 10 штук.\n").value());

    // A turn that closes with "tool_use" makes the loop run the tool and ask the model again. Read
    // and Edit stand in separate turns, so the read is finished before the edit is asked for.
    fakes.model->add_turn({ToolUse{"r", "Read", Json{{"file_path", "report.docx"}}}, Done{"tool_use"}});
    fakes.model->add_turn({ToolUse{"e", "Edit",
                                   Json{{"file_path", "report.docx"}, {"old_string", "10 штук"}, {"new_string", "12 штук"}}},
                           Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});

    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    const auto got = results();
    ASSERT_TRUE(got.contains("r"));
    EXPECT_FALSE(got.at("r").second) << got.at("r").first;
    ASSERT_TRUE(got.contains("e"));
    EXPECT_FALSE(got.at("e").second) << got.at("e").first;
    // Only the first line of the answer is pinned; what the tool writes after the path may vary.
    EXPECT_TRUE(got.at("e").first.starts_with("Изменён файл " + file.string() + "\n")) << got.at("e").first;

    // The text is extracted again from the saved file, so the check rests on the bytes on disk and
    // not on what Edit reported. The outer result tells a failed extraction, the inner one a
    // missing text, and both must hold before value() is used.
    docs::DocumentReading reading;
    auto text = docs::extract_document_text(file, kavra::test::read_file(file), reading);
    ASSERT_TRUE(text) << text.error().message;
    ASSERT_TRUE(*text);
    EXPECT_NE(text->value().find("Итог: 12 штук."), std::string::npos) << **text;
    // Without this check an edit that added the new words and left the old ones would pass.
    EXPECT_EQ(text->value().find("10 штук"), std::string::npos) << **text;
}

TEST_F(OfficeEditDispatchTest, ReadThenSetACellOfABook)
{
    const auto file = project.path() / "book.xlsx";
    // The header becomes row 1 and the dashes take no row, so "Товар" is A1 and 10 is B2. B3 is
    // the first free cell under the numbers.
    kavra::test::write_file(file, docs::tables_to_xlsx("| Товар | Штук |\n|---|---|\n| Болты | 10 |\n").value());

    fakes.model->add_turn({ToolUse{"r", "Read", Json{{"file_path", "book.xlsx"}}}, Done{"tool_use"}});
    // A book is edited by cell address instead of by old and new text. The value is a JSON number,
    // and it must come back as a number.
    fakes.model->add_turn(
        {ToolUse{"e", "Edit", Json{{"file_path", "book.xlsx"}, {"cells", Json{{"B3", 42}}}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"Готово"}, Done{"end_turn"}});

    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    const auto got = results();
    ASSERT_TRUE(got.contains("e"));
    EXPECT_FALSE(got.at("e").second) << got.at("e").first;
    EXPECT_TRUE(got.at("e").first.starts_with("Изменён файл " + file.string() + "\n")) << got.at("e").first;

    kavra::test::TempDir scratch;
    // A separate script reads the book back, so the writer's own code does not vouch for its
    // output.
    const Json read = kavra::test::office_read_back("check_xlsx.py", file, scratch.path());
    const Json& cells = read["sheets"][0]["cells"];
    EXPECT_EQ(cells["B3"]["value"], 42) << read.dump();
    // Setting B3 must leave the other cells alone: a number and a text cell from the first version
    // are checked.
    EXPECT_EQ(cells["B2"]["value"], 10) << read.dump();
    EXPECT_EQ(cells["A1"]["value"], "Товар") << read.dump();
}

}  // namespace
}  // namespace kavra::agent
