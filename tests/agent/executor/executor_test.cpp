/*
 * Checks what a tool call returns when it is executed directly, with no permission question or
 * hook in its way. Each test first sets up the shared call parameters, such as services, the
 * desktop control, external tools or skills, then calls execute and reads the outcome. Tools that
 * depend on a handle need it in the parameters before the call, because a missing handle is
 * reported ahead of a missing arm. Arms registered through ScopedToolArm belong to the test that
 * made them, while Bash and Read answer without any registration.
 */
#include "agent/tools/executor.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tool_call_fixture.hpp"

namespace kavra::agent::test {
namespace {

class ExecuteTool : public ToolCallFixture {
protected:
    ToolOutcome execute(std::string name, Json input)
    {
        return execute_directly(std::move(name), std::move(input));
    }
};

struct StubSession final : McpSession {
    asio::awaitable<Result<std::vector<std::string>>> server_names() override { co_return std::vector<std::string>{}; }
    asio::awaitable<Result<std::vector<McpTool>>> connect_server(std::string) override { co_return Error("нет"); }
    asio::awaitable<Result<Json>> call_tool(std::string, std::string, Json) override { co_return Json(); }
};

// A browser whose results carry a page picture, with a picture store that may fail.
struct PictureBrowser final : BrowserTools {
    bool store_fails = false;
    // The picture travels in the result's metadata under "image"; the text alone says nothing
    // about it.
    asio::awaitable<ToolOutcome> browser_tool(std::string, Json) override
    {
        co_return ToolOutcome::ok("Страница открыта.", Json{{"image", "data"}});
    }
    // Accepts only the value that browser_tool puts under "image", so a successful attachment also
    // shows that the picture data arrived unchanged.
    Result<Screenshot> page_screenshot_attachment(const std::filesystem::path&, std::string_view image) override
    {
        if (store_fails || image != "data")
            return Error("нет снимка");
        Screenshot shot;
        shot.attachment.name = "page.jpg";
        shot.width = 1280;
        shot.height = 720;
        return shot;
    }
};

TEST_F(ExecuteTool, UnknownAndUnavailableToolsSayWhy)
{
    auto listed = [](const std::string& name) {
        return "Нет инструмента «" + name
               + "». Есть: Bash, TaskOutput, TaskStop, Read, Glob, Grep, Write, Edit, TodoWrite, AskUserQuestion.";
    };
    // Takes the browser away so that the Browser row gets the answer for a missing handle.
    params.services->browser = nullptr;
    struct Row {
        const char* name;
        std::string tool;
        std::string expected;
    };
    // Names are matched by exact case, and one underscore after "mcp" doesn't make a tool
    // external: "mcp_" gets the list of own tools, while "mcp__x" is asked for its handle.
    // AskUserQuestion is named in that list and still refused, since it is handled before
    // execution.
    const Row rows[] = {
        {"lower-case name", "bash", listed("bash")},
        {"short mcp prefix", "mcp_", listed("mcp_")},
        {"in-place tool never executed here", "AskUserQuestion", listed("AskUserQuestion")},
        {"external without a handle", "mcp__x", "внешние инструменты недоступны"},
        {"browser without a handle", "Browser", "браузер недоступен"},
        {"computer without control",
         "Computer",
         "Управление компьютером недоступно: оно выключено в настройках (Агент → Управление компьютером) или модель не "
         "видит картинки."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ToolOutcome outcome = execute(row.tool, Json::object());
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.expected);
    }

    // With a session and a loaded tool list the same name passes the handle check and fails at the
    // lookup, so the answer now names the tool.
    params.mcp = std::make_shared<StubSession>();
    mcp_tools.loaded = true;
    EXPECT_EQ(execute("mcp__x", Json::object()).text, "Нет инструмента «mcp__x»");
}

TEST_F(ExecuteTool, DispatchesToRegisteredArms)
{
    // The arms share one list of calls, which lets the end of the test compare the order of calls
    // across different tools. The letter given to each arm is the text it returns.
    RecordingArm arms;
    ScopedToolArm glob(arm_glob, arms.arm("g"));
    ScopedToolArm web(arm_web_fetch, arms.arm("w"));
    ScopedToolArm computer(arm_computer, arms.arm("c"));
    ScopedToolArm mcp(arm_mcp, arms.arm("m"));
    EXPECT_EQ(execute("Glob", Json{{"pattern", "*"}}).text, "g");
    EXPECT_EQ(execute("WebFetch", Json{{"url", "x"}}).text, "w");

    // A registered arm isn't enough for Computer: without a desktop control the call is answered
    // as unavailable.
    params.desktop = fakes.desktop->make_control();
    EXPECT_EQ(execute("Computer", Json{{"action", "screenshot"}}).text, "c");

    params.mcp = std::make_shared<StubSession>();
    McpTool tool;
    tool.server = "s";
    tool.name = "t";
    // The entry ties the name used by the model, mcp__s__t, to server "s" and its tool "t".
    mcp_tools.entries.push_back(McpToolEntry{"mcp__s__t", tool});
    mcp_tools.loaded = true;
    EXPECT_EQ(execute("mcp__s__t", Json::object()).text, "m");
    EXPECT_EQ(*arms.calls, (std::vector<std::string>{R"(Glob {"pattern":"*"})", R"(WebFetch {"url":"x"})",
                                                     R"(Computer {"action":"screenshot"})", "mcp__s__t {}"}));

    // An arm taken away: the tool answers that it is not connected.
    unregister_tool_arm(arm_computer);
    // The desktop control is still set, so this error comes from the missing arm and not from the
    // check for computer control.
    ToolOutcome missing = execute("Computer", Json{{"action", "screenshot"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "инструмент «Computer» пока не подключён");
}

TEST_F(ExecuteTool, OwnToolArmsAreThereWithoutRegistration)
{
    // Bash's own arm: a missing command is its own error, not "not connected".
    ToolOutcome bash = execute("Bash", Json::object());
    EXPECT_TRUE(bash.is_error);
    EXPECT_NE(bash.text.find("command"), std::string::npos) << bash.text;
    // An array has no named fields, so Read reports a field that isn't set instead of failing on
    // the shape of the input.
    ToolOutcome read = execute("Read", Json::array());
    EXPECT_TRUE(read.is_error);
    EXPECT_TRUE(read.text.starts_with("не задано поле «")) << read.text;
}

TEST_F(ExecuteTool, BrowserPicturesAreAttachedOnlyForModelsThatSeeThem)
{
    auto browser = std::make_shared<PictureBrowser>();
    params.services->browser = browser;
    struct Row {
        const char* name;
        bool vision;
        bool service;
        bool store_fails;
        bool attached;
    };
    // A picture is attached when the model has vision or the run uses the service account, and the
    // store also succeeds. A failing store is no tool error: the page text is returned as it was,
    // without the sentence about the picture.
    const Row rows[] = {
        {"vision", true, false, false, true},
        {"service account alone", false, true, false, false},
        {"no vision", false, false, false, false},
        {"picture store fails", true, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        params.vision = row.vision;
        params.service = row.service;
        // The services hold this same browser object, so the flag takes effect for the call that
        // follows.
        browser->store_fails = row.store_fails;
        ToolOutcome outcome = execute("Browser", Json{{"action", "screenshot"}});
        EXPECT_FALSE(outcome.is_error);
        EXPECT_EQ(outcome.attachment.has_value(), row.attached);
        EXPECT_EQ(outcome.text, row.attached ? "Страница открыта. Снимок 1280×720 приложен ниже." : "Страница открыта.");
    }
}

TEST_F(ExecuteTool, SkillAndTodoWrite)
{
    // The body is read at the call, not when the run started; the asked name is trimmed.
    kavra::test::TempDir skills;
    const std::filesystem::path pdf = skills.path() / "pdf" / "SKILL.md";
    kavra::test::write_file(pdf, "---\nname: pdf\n---\nСтарое");
    // The file of xlsx is never written, which gives the last Skill call a known name with an
    // unreadable body.
    params.skills = {SkillDef{"pdf", "PDF", "user", pdf.string()},
                     SkillDef{"xlsx", "", "user", (skills.path() / "xlsx" / "SKILL.md").string()}};
    kavra::test::write_file(pdf, "---\nname: pdf\n---\n\nТело");
    ToolOutcome found = execute("Skill", Json{{"skill", " pdf "}});
    EXPECT_FALSE(found.is_error);
    // The answer has the text written second and leaves out the front matter. It also names the
    // skill's folder, so the model can find the files beside SKILL.md.
    EXPECT_EQ(found.text, "Навык «pdf» (папка " + (skills.path() / "pdf").string()
                              + "; другие файлы навыка читай оттуда при необходимости):\n\nТело");
    // The metadata keeps the name as the model sent it, spaces included; only the lookup and the
    // text use the trimmed "pdf".
    EXPECT_EQ(found.meta, Json({{"skill", " pdf "}}));
    ToolOutcome unnamed = execute("Skill", Json::object());
    EXPECT_TRUE(unnamed.is_error);
    // A missing field counts as an empty name. The error lists the known skills, so the model can
    // pick one.
    EXPECT_EQ(unnamed.text, "нет навыка «»; есть: pdf, xlsx");
    ToolOutcome unreadable = execute("Skill", Json{{"skill", "xlsx"}});
    EXPECT_EQ(unreadable.text, "не удалось прочитать SKILL.md");

    ToolOutcome todo = execute("TodoWrite", Json{{"todos", Json::array({{{"content", "a"}, {"status", "completed"}}})}});
    EXPECT_FALSE(todo.is_error);
    // The new list reaches the host, so the call has an effect beyond its own answer.
    EXPECT_EQ(host.todos.size(), 1u);
}

}  // namespace
}  // namespace kavra::agent::test
