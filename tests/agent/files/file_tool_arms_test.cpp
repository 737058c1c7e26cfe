#include <png.h>

#include <cstring>

#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/file_tool_arms.hpp"
#include "core/url.hpp"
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

std::string tiny_png()
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 2;
    image.format = PNG_FORMAT_GRAY;
    const std::uint8_t pixels[8] = {0, 50, 100, 150, 200, 250, 10, 20};
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr);
    out.resize(size);
    return out;
}

class FileToolArmsTest : public FileToolsTest {
protected:
    FileToolArmsTest()
        : params_(llm::ProviderTarget{*Url::parse("http://127.0.0.1:9/")})
    {
        register_file_tool_arms();
        params_.chat_id = "c1";
        params_.msg_id = "m1";
        params_.files = context_.files;
        params_.read_stamps = context_.stamps;
        params_.attachments_dir = attachments_.path();
        params_.local_folder = project_.path();
    }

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
    const ToolOutcome outcome = call("Read", {{"file_path", "f.txt"}});
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, "     1\ta\n     2\tb\n");
    EXPECT_EQ(outcome.meta,
              Json({{"path", shown("f.txt")}, {"lines", 2}, {"from", 1}, {"to", 2}, {"document", nullptr}}));
    EXPECT_TRUE(context_.stamps->contains(path("f.txt")));

    // Pictures go to a model that sees them: the vision option, or the service account.
    put("p.png", tiny_png());
    EXPECT_FALSE(call("Read", {{"file_path", "p.png"}}).attachment);
    params_.service = true;
    EXPECT_TRUE(call("Read", {{"file_path", "p.png"}}).attachment);
    params_.service = false;
    params_.vision = true;
    const ToolOutcome seen = call("Read", {{"file_path", "p.png"}});
    ASSERT_TRUE(seen.attachment);
    EXPECT_EQ(seen.text, "Картинка p.png 4×2 приложена ниже.");

    params_.files = nullptr;
    EXPECT_TRUE(call("Read", {{"file_path", "f.txt"}}).is_error);
}

TEST_F(FileToolArmsTest, PreviewsComputeTheChangeWithoutWriting)
{
    put("f.txt", "one\ntwo\n");
    auto preview = run(file_change_preview("Edit", {{"file_path", "f.txt"}, {"old_string", "two"}, {"new_string", "2"}},
                                           *context_.files, *context_.stamps));
    ASSERT_TRUE(preview && *preview);
    EXPECT_EQ((**preview)["added"], 1);
    EXPECT_EQ((**preview)["diff"], "--- " + shown("f.txt") + "\n+++ " + shown("f.txt") + "\n@@ -1,2 +1,2 @@\n one\n-two\n+2");
    EXPECT_EQ(get("f.txt"), "one\ntwo\n");

    auto refused = run(file_change_preview("Write", {{"file_path", "f.txt"}, {"content", "x"}}, *context_.files,
                                           *context_.stamps));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().message,
              "сначала прочитайте " + shown("f.txt") + " инструментом Read — менять файл, не видя его, нельзя");
    EXPECT_FALSE(run(file_change_preview("Bash", {{"command", "ls"}}, *context_.files, *context_.stamps)));
}

TEST_F(FileToolArmsTest, ChangesOfARunAreUndoneFromTheirResults)
{
    put("notes.txt", "alpha\nbeta\ngamma\n");
    std::vector<ToolOutcome> results;
    results.push_back(call("Read", {{"file_path", "notes.txt"}}));
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "ALPHA"}}));
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}}));
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "nothing like it"}, {"new_string", "x"}}));
    results.push_back(call("Edit", {{"file_path", "notes.txt"}, {"old_string", "gamma"}, {"new_string", "GAMMA"}}));
    results.push_back(call("Write", {{"file_path", "made/new.txt"}, {"content", "fresh\n"}}));
    EXPECT_EQ(get("notes.txt"), "ALPHA\nBETA\nGAMMA\n");

    // The steps as the front end builds them from the answer's tool results.
    Json steps = Json::array();
    for (const ToolOutcome& result : results) {
        if (result.is_error || !result.meta.contains("path") || !result.meta.contains("undo"))
            continue;
        const Json& undo = result.meta["undo"];
        steps.push_back({{"path", result.meta["path"]}, {"before", undo["before"]}, {"afterHash", undo["afterHash"]}});
    }
    ASSERT_EQ(steps.size(), 4u);

    kavra::test::AppHarness harness;
    const auto outcome = harness.invoke("agent_undo", {{"steps", steps}});
    ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
    EXPECT_EQ(*outcome.result, 2);
    EXPECT_EQ(get("notes.txt"), "alpha\nbeta\ngamma\n");
    EXPECT_FALSE(std::filesystem::exists(path("made/new.txt")));
}

}  // namespace
}  // namespace kavra::agent::test_files
