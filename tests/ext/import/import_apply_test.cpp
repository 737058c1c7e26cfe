/*
 * Runs the import_apply command against a temporary profile: each test writes other tools' files
 * there, sends item ids and compares the answer's imported, skipped and errors lists with what
 * landed in the home folder. An item that cannot be imported is reported in a list and does not
 * fail the command, so the other ids in the same call still go through. Targets that already exist
 * are left as they are, and the last test runs the import alongside another command that edits the
 * same mcp.json.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ext/profile_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;
using test::Outcome;

class ImportApplyTest : public ::testing::Test {
protected:
    // Fails the test when the command itself fails. Trouble with a single id does not show up
    // here, since it comes back in the answer's errors list.
    Outcome apply(const std::vector<std::string>& ids)
    {
        auto answer = app.invoke("import_apply", {{"ids", ids}});
        EXPECT_TRUE(answer.ok()) << answer.error.value_or("");
        return answer;
    }
    void write(const std::string& relative, const std::string& text) { test::write_file(app.profile() / relative, text); }
    fs::path home() const { return app.kavra_home(); }

    test::ProfileHarness app;
};

TEST_F(ImportApplyTest, NothingAskedNothingWritten)
{
    write(".claude/skills/pdf/SKILL.md", "---\nname: pdf\n---\nx\n");
    auto answer = apply({});
    EXPECT_EQ(answer.text, R"({"imported":[],"skipped":[],"errors":[]})");
    // Not even empty target folders may appear when no id was given.
    EXPECT_FALSE(fs::exists(home() / "skills"));
    EXPECT_FALSE(fs::exists(home() / "mcp.json"));
}

TEST_F(ImportApplyTest, SkillsCommandsAndAgents)
{
    write(".claude/skills/pdf/SKILL.md", "---\nname: pdf\n---\nx\n");
    write(".claude/skills/pdf/scripts/run.py", "print(1)\n");
    write(".claude/skills/tool/SKILL.md", "---\nname: tool\n---\nx\n");
    write(".claude/commands/deploy.md", "---\ndescription: d\n---\nсделай\r\n");
    // The id and the target file follow the name in the front matter, not the file name: helper.md
    // is requested as agent:claude:named and stored as agents/named.md.
    write(".claude/agents/helper.md", "---\nname: named\n---\nты\n");
    write(".claude/commands/taken.md", "x\n");
    test::write_file(home() / "commands/taken.md", "mine\n");
    // A link to a large folder and a FIFO are neither copied nor counted.
    write("big/data.bin", "x");
    fs::create_directory_symlink(app.profile() / "big", app.profile() / ".claude/skills/tool/big");
    ASSERT_EQ(::mkfifo((app.profile() / ".claude/skills/tool/pipe").c_str(), 0600), 0);

    // Ids are handled in the order given, and each list keeps that order. The second request for
    // pdf finds the folder made by the first and is skipped, while gone has no source and becomes
    // an error without stopping the ids after it.
    auto answer = apply({"skill:claude:pdf", "skill:claude:gone", "command:claude:deploy", "agent:claude:named",
                         "command:claude:taken", "skill:claude:tool", "skill:claude:pdf"});
    EXPECT_EQ(answer.result->at("imported"),
              Json::array({"навык «pdf» (Claude Code)", "команда «deploy» (Claude Code)", "субагент «named» (Claude Code)",
                           "навык «tool» (Claude Code)"}));
    EXPECT_EQ(answer.result->at("skipped"),
              Json::array({"команда «taken» (Claude Code) — уже есть", "навык «pdf» (Claude Code) — уже есть"}));
    EXPECT_EQ(answer.result->at("errors"), Json::array({"не найдено: skill:claude:gone"}));
    EXPECT_EQ(test::read_file(home() / "skills/pdf/scripts/run.py"), "print(1)\n");
    // The carriage return before the last line feed survives, so the file is copied byte for byte
    // with no line-end conversion.
    EXPECT_EQ(test::read_file(home() / "commands/deploy.md"), "---\ndescription: d\n---\nсделай\r\n");
    EXPECT_EQ(test::read_file(home() / "agents/named.md"), "---\nname: named\n---\nты\n");
    EXPECT_EQ(test::read_file(home() / "commands/taken.md"), "mine\n");
    EXPECT_TRUE(fs::is_regular_file(home() / "skills/tool/SKILL.md"));
    // symlink_status looks at the entry itself. Plain exists would follow a copied link and report
    // a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "skills/tool/big")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "skills/tool/pipe")));
}

TEST_F(ImportApplyTest, OversizedSkillsLeaveNoFolder)
{
    write(".claude/skills/many/SKILL.md", "---\nname: many\n---\nx\n");
    // These 2000 files plus SKILL.md make 2001, one more than the limit.
    for (int i = 0; i < 2000; ++i)
        write(".claude/skills/many/files/" + std::to_string(i), "");
    write(".claude/skills/heavy/SKILL.md", "---\nname: heavy\n---\nx\n");
    // SKILL.md takes 22 bytes, so the blob is stretched to 52,428,779 and the skill totals
    // 52,428,801 bytes, one above 50 MB counted as 50 * 1024 * 1024.
    const fs::path blob = app.profile() / ".claude/skills/heavy/blob";
    test::write_file(blob, "");
    // Sparse: the listing's size is what counts.
    fs::resize_file(blob, 52428800 + 1 - fs::file_size(app.profile() / ".claude/skills/heavy/SKILL.md"));

    auto answer = apply({"skill:claude:many", "skill:claude:heavy"});
    const std::string too_big = " — навык слишком большой (больше 2000 файлов или 50 МБ)";
    EXPECT_EQ(answer.result->at("errors"),
              Json::array({"навык «many» (Claude Code)" + too_big, "навык «heavy» (Claude Code)" + too_big}));
    // The refusal must leave no partly copied folder, because a leftover one would make the next
    // import of this skill report that it already exists.
    EXPECT_FALSE(fs::exists(home() / "skills/many"));
    EXPECT_FALSE(fs::exists(home() / "skills/heavy"));

    // One file fewer fits.
    fs::remove(app.profile() / ".claude/skills/many/files/0");
    // Now 1999 files and SKILL.md make exactly 2000, which shows that the limit itself is allowed.
    EXPECT_EQ(apply({"skill:claude:many"}).result->at("imported"), Json::array({"навык «many» (Claude Code)"}));
}

TEST_F(ImportApplyTest, McpServersAreMergedOnce)
{
    write(".claude.json", R"({"mcpServers":{"db":{"command":"pg"},"bad":{"type":"stdio"},"kept":{"command":"k"}}})");
    // This file is a bare map of servers without the mcpServers wrapper, and it is accepted in
    // that form.
    write(".zcode/mcp.json", R"({"db":{"command":"other"},"web":{"url":"https://w.example/"}})");
    test::write_file(home() / "mcp.json", R"({"mcpServers":{"kept":{"command":"mine"}}})");

    // Two kinds of name clash are told apart. The second db meets a server taken earlier in this
    // same call, while kept meets one that was in mcp.json before the call; neither replaces what
    // is there.
    auto answer = apply({"mcp:claude:db", "mcp:claude:bad", "mcp:zcode:db", "mcp:claude:kept", "mcp:zcode:web"});
    EXPECT_EQ(answer.result->at("imported"), Json::array({"MCP-сервер «db» (Claude Code)", "MCP-сервер «web» (ZCode)"}));
    EXPECT_EQ(answer.result->at("skipped"),
              Json::array({"MCP-сервер «db» (ZCode) — одноимённый сервер уже перенесён",
                           "MCP-сервер «kept» (Claude Code) — уже есть"}));
    EXPECT_EQ(answer.result->at("errors"),
              Json::array({"MCP-сервер «bad» (Claude Code) — у stdio-сервера «bad» нужна command"}));
    // The file is compared as parsed JSON, so its spacing does not matter. The web entry gains
    // type http, which its source left out, and kept still has the user's own command.
    auto stored = parse_json(test::read_file(home() / "mcp.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, Json::parse(R"({"mcpServers":{"db":{"command":"pg"},"kept":{"command":"mine"},
                                       "web":{"type":"http","url":"https://w.example/"}}})"));
}

TEST_F(ImportApplyTest, ABrokenMcpFileIsLeftAlone)
{
    write(".claude.json", R"({"mcpServers":{"db":{"command":"pg"}}})");
    write(".claude/commands/deploy.md", "сделай\n");
    // A lone brace is invalid JSON. Merging into it would mean throwing away whatever the user had
    // there, so the servers are refused and the file stays as it is.
    test::write_file(home() / "mcp.json", "{");
    auto answer = apply({"mcp:claude:db", "command:claude:deploy"});
    EXPECT_EQ(answer.result->at("imported"), Json::array({"команда «deploy» (Claude Code)"}));
    EXPECT_EQ(answer.result->at("skipped"), Json::array());
    // The failure belongs to the target file, not to one server, so the message speaks of the
    // servers as a group. The command requested in the same call is imported all the same.
    ASSERT_EQ(answer.result->at("errors").size(), 1u);
    EXPECT_TRUE(answer.result->at("errors")[0].get<std::string>().starts_with("MCP-серверы — ошибка JSON в "))
        << answer.result->dump();
    EXPECT_EQ(test::read_file(home() / "mcp.json"), "{");
}

TEST_F(ImportApplyTest, InstructionsAreAppendedToTheAboutText)
{
    write(".codex/AGENTS.md", "# Правила\n\nпиши тесты\n");
    auto first = apply({"instructions:codex"});
    EXPECT_EQ(first.result->at("imported"), Json::array({"инструкции Codex"}));
    // The text goes under a heading that names its source file.
    EXPECT_EQ(test::read_file(home() / "CLAUDE.md"),
              "## Из Codex (" + (app.profile() / ".codex/AGENTS.md").string() + ")\n\n# Правила\n\nпиши тесты\n");
    // The second run recognises the text already present and skips it instead of adding it twice.
    auto again = apply({"instructions:codex"});
    EXPECT_EQ(again.result->at("skipped"), Json::array({"инструкции Codex — уже в «О себе»"}));

    // memory_set_about replaces the whole text, including the section added above. That leaves 30
    // KB, and 4 KB more gives at least 34 KB, over the 32 KB limit, so the import is refused and
    // the stored text is unchanged.
    const std::string about(30 * 1024, 'a');
    ASSERT_TRUE(app.invoke("memory_set_about", {{"text", about}}).ok());
    write(".codex/AGENTS.md", std::string(4 * 1024, 'b'));
    auto over = apply({"instructions:codex"});
    EXPECT_EQ(over.result->at("errors"), Json::array({"инструкции Codex — «О себе» — не больше 32 КБ"}));
    EXPECT_EQ(test::read_file(home() / "CLAUDE.md"), about + "\n");
}

TEST_F(ImportApplyTest, TheMergeLosesNoConcurrentChange)
{
    test::write_file(home() / "mcp.json", R"({"mcpServers":{"keep":{"command":"k"}}})");
    // Both commands read mcp.json, change it and write it back. Repeating the pair gives their
    // steps a chance to interleave in different ways.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "imp" + std::to_string(round);
        write(".zcode/mcp.json", Json{{name, {{"command", "c"}}}}.dump());
        // Both calls are started before either is waited for. Waiting for the import first would
        // run them one after the other and test nothing.
        auto import = app.app().start("import_apply", {{"ids", {"mcp:zcode:" + name}}});
        auto toggle = app.app().start("mcp_toggle", {{"name", "keep"}, {"enabled", round % 2 == 0}});
        ASSERT_TRUE(app.app().wait(import).ok());
        ASSERT_TRUE(app.app().wait(toggle).ok());
        auto stored = parse_json(test::read_file(home() / "mcp.json"));
        ASSERT_TRUE(stored);
        const Json& servers = stored->at("mcpServers");
        // If either command wrote back a stale copy, the new server or the new switch state would
        // be missing here.
        EXPECT_TRUE(servers.contains(name));
        // Even rounds enable the server and odd rounds disable it, so the expected value changes
        // each time. A missing disabled key counts as enabled.
        EXPECT_EQ(servers.at("keep").value("disabled", false), round % 2 != 0);
    }
}

}  // namespace
}  // namespace kavra::ext
