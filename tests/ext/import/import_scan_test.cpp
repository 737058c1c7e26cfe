/*
 * Runs the import_scan command on profiles filled with other tools' settings and checks which
 * items it offers, in what order and with what description. Server entries are shown without their
 * secret values, and the ids from one scan are then passed to import_apply to see the full form
 * that gets stored. A separate table checks looks_secret, the test for arguments that should be
 * hidden. Unusable input, such as broken JSON, oversized files or a FIFO, must drop out of the
 * list without failing the scan.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/app.hpp"
#include "ext/import/import_scan.hpp"
#include "ext/profile_harness.hpp"
#include "site/api.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;

// The pointer refers into the given array, so that array must outlive it. Null means that no item
// has this id.
const Json* find_item(const Json& items, const std::string& id)
{
    for (const Json& item : items)
        if (item.at("id") == id)
            return &item;
    return nullptr;
}

// Keeps the order of the items, so comparing the result with a list checks the order of the scan
// too.
std::vector<std::string> ids_of(const Json& items)
{
    std::vector<std::string> ids;
    for (const Json& item : items)
        ids.push_back(item.at("id").get<std::string>());
    return ids;
}

class ImportScanTest : public ::testing::Test {
protected:
    // A failed call marks the test as failed and gives an empty array, so the caller always has an
    // array to look through.
    Json scan()
    {
        auto answer = app.invoke("import_scan");
        EXPECT_TRUE(answer.ok()) << answer.error.value_or("");
        return answer.result.value_or(Json::array());
    }
    void write(const std::string& relative, const std::string& text) { test::write_file(app.profile() / relative, text); }

    test::ProfileHarness app;
};

TEST_F(ImportScanTest, AnEmptyProfileGivesNothing)
{
    auto answer = app.invoke("import_scan");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.text, "[]");
}

TEST_F(ImportScanTest, McpServersAreConvertedAndDescribedWithoutTheirValues)
{
    // The address of this application's own server. An entry pointing at it must not be offered,
    // as that would import the application into itself; this is why own is missing from the
    // expected ids.
    const std::string own_site = app.app().app().state<site::Api>().site() + "mcp";
    // A server that belongs to one project gets the project's path at the end of its id, and its
    // note tells where it applies.
    write(".claude.json", R"({"mcpServers":{"github":{"command":"gh-mcp"}},
        "projects":{"/srv/app":{"mcpServers":{"db":{"command":"pg","env":{"PGPASS":"x"}}}}}})");
    // Each entry covers one rule: a secret argument, an address with a query, environment names,
    // an older transport name, the own address and a stdio server without a command.
    write(".config/Claude/claude_desktop_config.json", Json{{"mcpServers", {
        {"pkg", {{"command", "npx"}, {"args", {"-y", "server-pkg", "--api-key", "sk-123"}}}},
        {"web", {{"url", "https://x.example/mcp?key=1#f"}, {"headers", {{"X-B", "1"}, {"X-A", "2"}}}}},
        {"envy", {{"command", "c"}, {"env", {{"DEBUG", "1"}, {"A_TOKEN", "t"}}}}},
        {"streamy", {{"type", "streamable-http"}, {"url", "https://s.example/"}, {"timeout", 5000}}},
        {"own", {{"url", own_site}}},
        {"x", {{"type", "stdio"}}},
    }}}.dump());
    write(".codex/config.toml", R"(
[mcp_servers.gh]
url = "https://api.example/mcp"
bearer_token_env_var = "GH_TOKEN"
tool_timeout_sec = 30

[mcp_servers.slow]
command = "srv"
args = ["--a", 1]
tool_timeout_sec = 7200
enabled = false
)");
    // A map without the mcpServers wrapper counts in a file called mcp.json, as in the next line,
    // but not in config.json, which may hold other settings.
    write(".zcode/config.json", R"({"x": {"command": "bare map outside mcp.json"}})");
    write(".kimi/mcp.json", R"({"bare": {"command": "k"}})");
    // Unreadable JSON contributes no items and does not fail the scan.
    write(".agents/mcp.json", "{broken");

    const Json items = scan();
    // Sources come in a fixed order, and servers of one file are listed by name although they were
    // written in another order. The faulty x is still listed, so that its problem can be shown.
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{
                                 "mcp:claude:github", "mcp:claude:db:/srv/app", "mcp:claude-desktop:envy",
                                 "mcp:claude-desktop:pkg", "mcp:claude-desktop:streamy", "mcp:claude-desktop:web",
                                 "mcp:claude-desktop:x", "mcp:codex:gh", "mcp:codex:slow", "mcp:kimi:bare"}));
    const Json* db = find_item(items, "mcp:claude:db:/srv/app");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->at("note"), "у Claude Code — только в проекте /srv/app; переменные: PGPASS");
    EXPECT_EQ(db->at("agent"), "Claude Code");
    EXPECT_EQ(db->at("source"), (app.profile() / ".claude.json").string());
    // The flag name stays visible and the value after it is masked.
    EXPECT_EQ(find_item(items, "mcp:claude-desktop:pkg")->at("detail"), "npx -y server-pkg --api-key •••");
    // The query and the fragment are cut off, since a key may be hidden in them.
    EXPECT_EQ(find_item(items, "mcp:claude-desktop:web")->at("detail"), "https://x.example/mcp");
    // Header names are listed in sorted order, without their values.
    EXPECT_EQ(find_item(items, "mcp:claude-desktop:web")->at("note"), "заголовки: X-A, X-B");
    EXPECT_EQ(find_item(items, "mcp:claude-desktop:envy")->at("note"), "переменные: A_TOKEN, DEBUG");
    EXPECT_EQ(find_item(items, "mcp:claude-desktop:x")->at("problem"), "у stdio-сервера «x» нужна command");
    // The problem key is present with null when nothing is wrong; at() would throw if it were
    // missing.
    EXPECT_EQ(find_item(items, "mcp:claude:github")->at("problem"), nullptr);

    // The entries as they would be stored.
    std::vector<std::string> ids = ids_of(items);
    auto applied = app.invoke("import_apply", {{"ids", ids}});
    ASSERT_TRUE(applied.ok()) << applied.error.value_or("");
    auto stored = parse_json(test::read_file(app.kavra_home() / "mcp.json"));
    ASSERT_TRUE(stored);
    const Json& servers = stored->at("mcpServers");
    // The variable's name becomes a Bearer header with a placeholder, so the token itself is never
    // read into the file. The timeout goes from 30 seconds to 30000 milliseconds.
    EXPECT_EQ(servers.at("gh"), Json::parse(R"({"headers":{"Authorization":"Bearer ${GH_TOKEN}"},"timeout":30000,
                                               "type":"http","url":"https://api.example/mcp"})"));
    // 7200 seconds would be 7,200,000 ms, but the stored value stops at 3,600,000, one hour. The
    // number in args is dropped because it is not a string, and enabled = false turns into
    // disabled: true.
    EXPECT_EQ(servers.at("slow"), Json::parse(R"({"command":"srv","args":["--a"],"timeout":3600000,"disabled":true})"));
    EXPECT_EQ(servers.at("streamy"), Json::parse(R"({"type":"http","url":"https://s.example/"})"));
    // The values hidden by the scan are stored in full, because the server needs them to run.
    EXPECT_EQ(servers.at("envy").at("env"), Json::parse(R"({"DEBUG":"1","A_TOKEN":"t"})"));
    EXPECT_FALSE(servers.contains("x"));
    EXPECT_EQ(applied.result->at("errors"), Json::array({"MCP-сервер «x» (Claude Desktop) — у stdio-сервера «x» нужна command"}));

    // Now they exist.
    EXPECT_EQ(find_item(scan(), "mcp:claude:github")->at("exists"), true);
}

TEST(ImportSecrets, ArgumentsThatLookSecret)
{
    struct Row {
        const char* argument;
        const char* previous;
        bool secret;
    };
    // A value counts as secret because of the flag before it, its own name or a known prefix, and
    // prefixes are case-sensitive. Without those, it takes 32 or more characters with a digit
    // among them, and a slash rules it out, as in a path.
    const Row rows[] = {
        {"abc", "--token", true},     {"abc", "-P", false},          {"API_KEY=1", "run", true},
        {"MODE=1", "run", false},     {"ghp_x", "run", true},         {"Bearer x", "-H", true},
        {"AKIAX", "x", true},         {"akiax", "x", false},         {"8080", "--port", false},
        {"abcdefghij0123456789abcdefghij0", "x", false},  // 31 characters
        {"abcdefghij0123456789abcdefghij01", "x", true},
        {"abcdefghijklmnopqrstuvwxyzabcdefgh", "x", false},  // no digit
        {"abcdefghij0123456789abcdefghij01/", "x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        EXPECT_EQ(looks_secret(row.argument, row.previous), row.secret);
    }
}

TEST_F(ImportScanTest, DefinitionsAndInstructions)
{
    const std::string pdf = "---\nname: pdf\ndescription: Работа с PDF\n---\nТело\n";
    write(".claude/skills/pdf/SKILL.md", pdf);
    // An identical copy of a skill is offered once, under the first source. The two versions of
    // other differ in text, so both are listed.
    write(".agents/skills/pdf/SKILL.md", pdf);
    write(".claude/skills/other/SKILL.md", "# Другой навык\nтекст\n");
    write(".agents/skills/other/SKILL.md", "# Другой навык, иной\nтекст\n");
    write(".claude/skills/.hidden/SKILL.md", "x\n");
    write(".claude/skills/bad name/SKILL.md", "x\n");
    // A SKILL.md of 3 MB is too large to be read as a definition and is left out.
    write(".zcode/skills/huge/SKILL.md", std::string(3 * 1024 * 1024, 'x'));
    write(".claude/commands/deploy.md", "---\ndescription: Выкатить\n---\nсделай\n");
    // Commands are looked for one folder deep and named after the file alone, so this one is
    // review while deep/skip.md is out of reach. Agents in subfolders are not taken.
    write(".claude/commands/group/review.md", "проверь\n");
    write(".claude/commands/group/deep/skip.md", "x\n");
    // Front matter with a blank body gives nothing to import.
    write(".claude/commands/empty.md", "---\ndescription: x\n---\n  \n");
    write(".claude/commands/notes.txt", "x\n");
    write(".claude/agents/helper.md", "---\nname: named\n---\nты помощник\n");
    write(".claude/agents/nested/inner.md", "x\n");
    // Two files claim the same name and would share one id, so a single item remains.
    write(".kimi/agents/a.md", "---\nname: twin\n---\nодин\n");
    write(".kimi/agents/b.md", "---\nname: twin\n---\nдва\n");
    // Once the application's own block and the lines importing its files are taken away nothing is
    // left, so no instructions are offered. Otherwise the text would be imported back into the
    // place it came from.
    write(".codex/AGENTS.md", "<!-- kavra:begin -->\n@~/.kavra/CLAUDE.md\n@~/.kavra/memory/MEMORY.md\n<!-- kavra:end -->\n"
                              "  @~/.kavra/extra.md\n");
    // The import line and the outer blank lines do not count, which leaves the heading, an empty
    // line and one rule: the 3 lines named in the note.
    write(".zcode/AGENTS.md", "\n# Правила\n\nпиши тесты\n@~/.kavra/CLAUDE.md\n");
    fs::create_directories(app.profile() / ".kimi");
    // Opening a FIFO that has no writer blocks, so the scan has to check the file type before
    // reading or this test would hang.
    ASSERT_EQ(::mkfifo((app.profile() / ".kimi/AGENTS.md").c_str(), 0600), 0);

    const Json items = scan();
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{
                                 "skill:claude:other", "skill:claude:pdf", "command:claude:deploy",
                                 "command:claude:review", "agent:claude:named", "instructions:zcode", "agent:kimi:twin",
                                 "skill:agents:other"}));
    EXPECT_EQ(find_item(items, "skill:claude:pdf")->at("detail"), "Работа с PDF");
    EXPECT_EQ(find_item(items, "skill:claude:other")->at("detail"), "Другой навык");
    EXPECT_EQ(find_item(items, "command:claude:deploy")->at("source"), (app.profile() / ".claude/commands/deploy.md").string());
    const Json* rules = find_item(items, "instructions:zcode");
    EXPECT_EQ(rules->at("name"), "AGENTS.md");
    EXPECT_EQ(rules->at("detail"), "Правила");
    EXPECT_EQ(rules->at("note"), "3 строк — допишутся в «О себе»");
    EXPECT_EQ(rules->at("exists"), false);

    auto answer = app.invoke("import_scan");
    // The raw text is checked because the order of the keys is part of the answer. The comparison
    // stops before the path, which differs from run to run.
    const std::string& text = *answer.text;
    EXPECT_TRUE(text.starts_with(R"([{"id":"skill:claude:other","agent":"Claude Code","kind":"skill","name":"other",)"
                                 R"("detail":"Другой навык","source":)"))
        << text;
}

}  // namespace
}  // namespace kavra::ext
