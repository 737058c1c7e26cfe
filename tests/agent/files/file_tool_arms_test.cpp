/*
 * Drives the file tools the way a run does: call() wraps a tool name and JSON input into a
 * ToolCall, sends it through execute_tool and returns the outcome, whose text, meta and attachment
 * the tests judge. The calls of one test act as one run, because params_, state_ and the read
 * stamps live in the fixture, so a Read changes what a later Write may do. The previews are called
 * directly, with the same files and stamps objects that params_ holds. The undo test goes full
 * circle, feeding the meta of earlier outcomes to the agent_undo command.
 */
#include <png.h>

#include <cstring>

#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/file_tool_arms.hpp"
#include "core/url.hpp"
#include "docs/docx_writer.hpp"
#include "docs/office_zip.hpp"
#include "docs/xlsx_writer.hpp"
#include "file_tools_fixture.hpp"
#include "support/app_harness.hpp"

namespace kavra::agent::test_files {
namespace {

// A host that the file tools never use: they report nothing live.
class SilentHost final : public RunHost {
public:
    void emit(const AgentEvent&) override {}
    boost::asio::awaitable<void> save_message(std::string, RunSnapshot, std::optional<std::string>) override
    {
        // The co_return is what makes this empty body a coroutine; without it the function would
        // have to build an awaitable to return.
        co_return;
    }
    boost::asio::awaitable<Reply> ask(Json, std::string) override { co_return Reply{}; }
    void resolve_ask(const std::string&, Reply) override {}
    void remember_rule(std::string) override {}
    void save_todos(Json) override {}
    void sign_out() override {}
    std::vector<std::string> take_steers() override { return {}; }
    bool has_steers() override { return false; }
};

// Builds a valid 4×2 grey PNG in memory, so the picture tests need no file on disk beforehand. Its
// size shows up again in the text that Read gives for p.png.
std::string tiny_png()
{
    png_image image;
    // libpng's simplified API needs the struct zeroed, with version set, before any call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 2;
    image.format = PNG_FORMAT_GRAY;
    const std::uint8_t pixels[8] = {0, 50, 100, 150, 200, 250, 10, 20};
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size it needs; the second call writes into a
    // buffer of that size. A row stride of 0 means tightly packed rows, here 4 bytes each, which
    // matches the 8 pixels.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr);
    // The second call sets size to the bytes it really wrote, so the string is cut to exactly the
    // PNG.
    out.resize(size);
    return out;
}

class FileToolArmsTest : public FileToolsTest {
protected:
    FileToolArmsTest()
        : params_(llm::ProviderTarget{*Url::parse("http://127.0.0.1:9/")})
    {
        // Runs for each test, as GoogleTest builds a new fixture every time, so registration is
        // repeated within one process.
        register_file_tool_arms();
        params_.chat_id = "c1";
        params_.msg_id = "m1";
        // Files and stamps are shared with context_, not made anew: a stamp left by call("Read")
        // is then visible both to the test's own checks and to previews that get context_.stamps.
        params_.files = context_.files;
        params_.read_stamps = context_.stamps;
        params_.attachments_dir = attachments_.path();
        params_.local_folder = project_.path();
    }

    // Runs one tool call to its end. The context and the call are locals, which is sound because
    // run() blocks until the task has its value. The context is built anew each time, so a test
    // may change params_ between calls.
    ToolOutcome call(const std::string& name, Json input)
    {
        ToolCallContext context{params_, host_, state_, allow_, mcp_tools_};
        ToolCall tool_call{"tu1", name, std::move(input)};
        return run(execute_tool(context, tool_call));
    }

    RunParams params_;
    SilentHost host_;
    RunState state_;
    std::vector<std::string> allow_;
    McpToolTable mcp_tools_;
};

TEST_F(FileToolArmsTest, ReadThroughTheExecutor)
{
    put("f.txt", "a\r\nb");
    // The CRLF is shown as a plain line end and the last line gets one too, so "a\r\nb" reads as
    // two numbered lines.
    const ToolOutcome outcome = call("Read", {{"file_path", "f.txt"}});
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, "     1\ta\n     2\tb\n");
    EXPECT_EQ(outcome.meta,
              Json({{"path", shown("f.txt")}, {"lines", 2}, {"from", 1}, {"to", 2}, {"document", nullptr}}));
    EXPECT_TRUE(context_.stamps->contains(path("f.txt")));

    // Pictures go to a model that sees them: the vision option, or the service account.
    put("p.png", tiny_png());
    // With neither vision nor service set, the call gives no attachment. Each flag is then tried
    // alone to show that either one is enough.
    EXPECT_FALSE(call("Read", {{"file_path", "p.png"}}).attachment);
    params_.service = true;
    EXPECT_TRUE(call("Read", {{"file_path", "p.png"}}).attachment);
    params_.service = false;
    params_.vision = true;
    const ToolOutcome seen = call("Read", {{"file_path", "p.png"}});
    ASSERT_TRUE(seen.attachment);
    EXPECT_EQ(seen.text, "Картинка p.png 4×2 приложена ниже.");

    // Without file operations the tool must answer with an error outcome rather than use the null
    // pointer.
    params_.files = nullptr;
    EXPECT_TRUE(call("Read", {{"file_path", "f.txt"}}).is_error);
}

TEST_F(FileToolArmsTest, PreviewsComputeTheChangeWithoutWriting)
{
    put("f.txt", "one\ntwo\n");
    auto preview = run(file_change_preview("Edit", {{"file_path", "f.txt"}, {"old_string", "two"}, {"new_string", "2"}},
                                           *context_.files, *context_.stamps, context_.documents.get()));
    // The result has two layers: the outer one is empty when the tool changes no files, and the
    // inner one holds either the change or the reason for a refusal. Both must be checked before
    // the double dereference.
    ASSERT_TRUE(preview && *preview);
    EXPECT_EQ((**preview)["added"], 1);
    EXPECT_EQ((**preview)["diff"], "--- " + shown("f.txt") + "\n+++ " + shown("f.txt") + "\n@@ -1,2 +1,2 @@\n one\n-two\n+2");
    EXPECT_EQ(get("f.txt"), "one\ntwo\n");

    // The file has still not been read. That did not stop the Edit preview above, but a Write over
    // an existing file is refused until a Read has left a stamp.
    auto refused = run(file_change_preview("Write", {{"file_path", "f.txt"}, {"content", "x"}}, *context_.files,
                                           *context_.stamps, context_.documents.get()));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().message,
              "сначала прочитайте " + shown("f.txt") + " инструментом Read — менять файл, не видя его, нельзя");
    // Bash is not a file-changing tool, so the outer layer is empty and the null documents pointer
    // does not matter.
    EXPECT_FALSE(run(file_change_preview("Bash", {{"command", "ls"}}, *context_.files, *context_.stamps, nullptr)));
}

TEST_F(FileToolArmsTest, ChangesOfARunAreUndoneFromTheirResults)
{
    put("notes.txt", "alpha\nbeta\ngamma\n");
    std::vector<ToolOutcome> results;
    results.push_back(call("Read", {{"file_path", "notes.txt"}}));
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "ALPHA"}}));
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}}));
    // Fails on purpose in the middle of the chain: it must leave no step behind, and the next Edit
    // must still work.
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "nothing like it"}, {"new_string", "x"}}));
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "gamma"}, {"new_string", "GAMMA"}}));
    results.push_back(call("Write", {{"file_path", "made/new.txt"}, {"content", "fresh\n"}}));
    EXPECT_EQ(get("notes.txt"), "ALPHA\nBETA\nGAMMA\n");

    // The steps as the front end builds them from the answer's tool results.
    Json steps = Json::array();
    for (const ToolOutcome& result : results) {
        // The Read falls out here because its meta has no "undo", and the failed Edit because it
        // is an error. The rest keep call order, so the three steps for notes.txt form a chain
        // from the oldest change to the newest.
        if (result.is_error || !result.meta.contains("path") || !result.meta.contains("undo"))
            continue;
        const Json& undo = result.meta["undo"];
        steps.push_back({{"path", result.meta["path"]}, {"before", undo["before"]}, {"afterHash", undo["afterHash"]}});
    }
    // Three good Edits and one Write.
    ASSERT_EQ(steps.size(), 4u);

    kavra::test::AppHarness harness;
    const auto outcome = harness.invoke("agent_undo", {{"steps", steps}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    // The command counts files, not steps: four steps touch notes.txt and made/new.txt. Undoing
    // the Write removes the file, since it did not exist before.
    EXPECT_EQ(*outcome.result, 2);
    EXPECT_EQ(get("notes.txt"), "alpha\nbeta\ngamma\n");
    EXPECT_FALSE(std::filesystem::exists(path("made/new.txt")));
}

TEST_F(FileToolArmsTest, WriteBuildsWordAndExcelDocuments)
{
    params_.services = std::make_shared<AgentServices>();
    // Gives the tool calls the same documents service that the previews receive from context_.
    params_.services->documents = context_.documents;
    struct Row {
        const char* name;
        std::string content;
        std::string preview;
        std::string shown_text;  // a fragment of what Read shows of the new document
        std::string old_name;
        std::string old_bytes;
        std::string old_text;  // a fragment of the old document's text, gone after the write
    };
    const Row rows[] = {
        {"report.docx", "# Итоги\n- первый пункт\n", "     1\t# Итоги\n     2\t- первый пункт\n", "первый пункт",
         "old.docx", docs::markdown_to_docx("прежний абзац").value(), "прежний абзац"},
        {"table.xlsx", "a;b\n1;2\n", "     1\ta;b\n     2\t1;2\n", "1\t2", "old.xlsx",
         docs::tables_to_xlsx("прежняя\tячейка").value(), "прежняя\tячейка"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome created = call("Write", {{"file_path", row.name}, {"content", row.content}});
        ASSERT_FALSE(created.is_error) << created.text;
        // The answer previews the content as it was sent, with line numbers, not the text
        // extracted from the built document.
        EXPECT_EQ(created.text, "Создан файл " + shown(row.name) + "\n" + row.preview);
        // A document write carries the "undo" key with a null value, so code that looks only for
        // the key would still find it.
        EXPECT_TRUE(created.meta["undo"].is_null());
        // Word and Excel files are ZIP packages, which start with "PK"; plain text saved under the
        // new name would fail here.
        EXPECT_TRUE(get(row.name).starts_with("PK"));
        const ToolOutcome shown_back = call("Read", {{"file_path", row.name}});
        EXPECT_NE(shown_back.text.find(row.shown_text), std::string::npos) << shown_back.text;

        // An existing document is replaced only after the run has read it.
        put(row.old_name, row.old_bytes);
        const ToolOutcome unread = call("Write", {{"file_path", row.old_name}, {"content", "новый"}});
        EXPECT_TRUE(unread.is_error);
        EXPECT_EQ(unread.text, "сначала прочитайте " + shown(row.old_name)
                                   + " инструментом Read — менять файл, не видя его, нельзя");
        EXPECT_EQ(get(row.old_name), row.old_bytes);

        // Called only for the stamp it leaves, which lets the preview and the Write below pass.
        call("Read", {{"file_path", row.old_name}});
        // The consent preview measures the change against the old document's text too.
        auto preview = run(file_change_preview("Write", {{"file_path", row.old_name}, {"content", "новый"}},
                                               *context_.files, *context_.stamps, context_.documents.get()));
        ASSERT_TRUE(preview && *preview);
        EXPECT_NE((**preview)["diff"].get<std::string>().find("-" + row.old_text), std::string::npos)
            << (**preview)["diff"];

        const ToolOutcome replaced = call("Write", {{"file_path", row.old_name}, {"content", "новый"}});
        ASSERT_FALSE(replaced.is_error) << replaced.text;
        EXPECT_TRUE(replaced.text.starts_with("Изменён файл " + shown(row.old_name) + "\n")) << replaced.text;
        // The diff compares extracted text, so the old paragraph or row appears as a removed line
        // although the file itself is binary.
        EXPECT_NE(replaced.meta["diff"].get<std::string>().find("-" + row.old_text), std::string::npos)
            << replaced.meta["diff"];
        EXPECT_TRUE(replaced.meta["undo"].is_null());
        EXPECT_NE(call("Read", {{"file_path", row.old_name}}).text.find("новый"), std::string::npos);
    }
}

}  // namespace
}  // namespace kavra::agent::test_files
