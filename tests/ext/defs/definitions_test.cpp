/*
 * Checks how Markdown files with front matter become skills, subagents and commands, using real
 * files in temporary folders. The first tests feed strings to the parser and the name check. The
 * others write files under a home folder and a project folder, scan them with the list functions
 * and compare the results by index, so they also pin the sorted order. The last test hands a
 * finished scan to the skill tool and then changes the files beneath it.
 */
#include "ext/defs/definitions.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;

TEST(FrontMatter, ReadsOneLineFields)
{
    // Both byte order marks are skipped before the opening dashes. Keys come out in lower case,
    // one pair of quotes is dropped, and lines without a colon or without a key give no field. A
    // line starting with a space is skipped while one starting with a tab is read, so name is
    // found and the list item under tools is not. The value of url keeps its own colon because the
    // split is at the first one.
    FrontMatter front = parse_front_matter(
        "\xEF\xBB\xBF\xEF\xBB\xBF---\r\nDescription: \"Проверяет\" \r\n indented: skipped\n\tname: 'r'\nnocolon\n: empty\n"
        "tools:\n  - Read\nurl: a:b\n---\r\n\nТело\n\n");
    EXPECT_EQ(front.fields, (std::map<std::string, std::string>{
                                {"description", "Проверяет"}, {"name", "r"}, {"tools", ""}, {"url", "a:b"}}));
    // The blank line after the closing dashes is dropped, the trailing ones stay.
    EXPECT_EQ(front.body, "Тело\n\n");

    // An opening line with no closing one is not front matter: the text comes back whole as the
    // body.
    FrontMatter unclosed = parse_front_matter("---\nname: x\n");
    EXPECT_TRUE(unclosed.fields.empty());
    EXPECT_EQ(unclosed.body, "---\nname: x\n");
    EXPECT_EQ(parse_front_matter("# Без шапки").body, "# Без шапки");
}

TEST(FrontMatter, ValidNames)
{
    // Letters outside ASCII are accepted, while a byte that is not valid UTF-8 is refused below.
    for (const char* good : {"deploy", "обзор-кода", "a_b", "X1"})
        EXPECT_TRUE(is_valid_name(good)) << good;
    for (const char* bad : {"", "a.b", "a/b", "a!", "a b", "\xFF"})
        EXPECT_FALSE(is_valid_name(bad)) << bad;
}

class DefinitionsTest : public ::testing::Test {
protected:
    // A new fixture object is built for each test, so files from one test are not seen by another.
    test::TempDir home;
    test::TempDir project;
};

TEST_F(DefinitionsTest, SkillsFollowTheirRulesAndLaterFoldersWin)
{
    // Neither a folder without SKILL.md nor one where SKILL.md is itself a directory gives a
    // skill.
    fs::create_directories(home / "skills/no-file");
    fs::create_directories(home / "skills/folder/SKILL.md");
    // A name that is present but empty drops the skill; only a missing name falls back to the
    // folder's, as in by-folder.
    test::write_file(home / "skills/empty-name/SKILL.md", "---\nname:\n---\nx");
    test::write_file(home / "skills/by-folder/SKILL.md", "\n\n# Deploy\nшаги");
    // The same name in three places gives one entry: .kavra beats .claude, and both beat the home
    // folder.
    test::write_file(home / "skills/dup/SKILL.md", "---\ndescription: user\n---\n");
    test::write_file(project / ".claude/skills/dup/SKILL.md", "---\ndescription: claude\n---\n");
    test::write_file(project / ".kavra/skills/dup/SKILL.md", "---\ndescription: kavra\n---\n");
    // 600 KiB is over the size limit, so this one is left out.
    test::write_file(home / "skills/big/SKILL.md", std::string(600 * 1024, 'a'));
    test::write_file(home / "plugins/pl/skills/from-plugin/SKILL.md", "---\nname: plug\ndescription: p\n---\n");

    std::vector<SkillDef> skills = list_skills(home.path(), project.path());
    ASSERT_EQ(skills.size(), 3u);
    EXPECT_EQ(skills[0].name, "by-folder");
    // Without a description field the first heading supplies it, minus its mark.
    EXPECT_EQ(skills[0].description, "Deploy");
    EXPECT_EQ(skills[0].scope, "user");
    EXPECT_EQ(skills[1].name, "dup");
    EXPECT_EQ(skills[1].description, "kavra");
    EXPECT_EQ(skills[1].scope, "project");
    EXPECT_EQ(skills[1].path, (project / ".kavra/skills/dup/SKILL.md").string());
    EXPECT_EQ(skills[2].name, "plug");
    EXPECT_EQ(skills[2].scope, "plugin:pl");

    std::vector<SkillDef> without_project = list_skills(home.path(), std::nullopt);
    ASSERT_EQ(without_project.size(), 3u);
    EXPECT_EQ(without_project[1].description, "user");
}

TEST_F(DefinitionsTest, SubagentsRefuseReservedNamesAndEmptyBodies)
{
    // Reserved names are refused whether they come from the file name, as here, or from the name
    // field, as in gp.md. The comparison minds case, which is why General-Purpose.md is kept.
    test::write_file(home / "agents/Explore.md", "Ищи.");
    test::write_file(home / "agents/gp.md", "---\nname: general-purpose\n---\nx");
    test::write_file(home / "agents/General-Purpose.md", "Общий.");
    test::write_file(home / "agents/empty.md", "---\nname: empty\n---\n  \n");
    test::write_file(home / "agents/README.MD", "x");
    test::write_file(home / "agents/reviewer.md",
                     "---\nname: reviewer\ndescription: Проверяет\ntools: Read, Grep, , Bash\n---\nТы проверяешь.\n");
    // Fields hold one line, so a tools list written over several lines reads as no tools.
    test::write_file(home / "agents/listed.md", "---\ntools:\n  - Read\n---\nx");
    fs::create_symlink(home / "agents/reviewer.md", home / "agents/link.md");

    std::vector<SubagentDef> agents = list_subagents(home.path(), std::nullopt);
    std::vector<std::string> names;
    for (const SubagentDef& agent : agents)
        names.push_back(agent.name);
    EXPECT_EQ(names, (std::vector<std::string>{"General-Purpose", "listed", "reviewer"}));
    EXPECT_TRUE(agents[1].tools.empty());
    // The empty item between two commas is dropped.
    EXPECT_EQ(agents[2].tools, (std::vector<std::string>{"Read", "Grep", "Bash"}));
    EXPECT_EQ(agents[2].description, "Проверяет");
    EXPECT_EQ(agents[2].prompt, "Ты проверяешь.\n");
}

TEST_F(DefinitionsTest, CommandsTakeTheirHint)
{
    test::write_file(home / "commands/a.md", "---\nargument_hint: second\n---\nA");
    // The hyphenated key wins when both spellings are present; the underscore one is only a
    // fallback.
    test::write_file(home / "commands/b.md", "---\nargument-hint: first\nargument_hint: second\n---\nB");
    std::vector<CommandDef> commands = list_commands(home.path(), std::nullopt);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].hint, "second");
    EXPECT_EQ(commands[1].hint, "first");
    EXPECT_EQ(commands[1].body, "B");
}

TEST_F(DefinitionsTest, SkillToolReadsTheFileAtTheCall)
{
    test::write_file(home / "skills/deploy/SKILL.md", "---\nname: deploy\n---\nстарое");
    test::write_file(home / "skills/a/SKILL.md", "a");
    std::vector<SkillDef> skills = list_skills(home.path(), std::nullopt);
    // Rewritten after the scan, so the answer shows whether the text was read at the call or kept
    // from the list.
    test::write_file(home / "skills/deploy/SKILL.md", "---\nname: deploy\n---\n\nШаги");
    // The asked name is trimmed before the lookup.
    auto answer = run_skill_tool(skills, " deploy ");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "Навык «deploy» (папка " + (home / "skills/deploy").string()
                           + "; другие файлы навыка читай оттуда при необходимости):\n\nШаги");
    auto missing = run_skill_tool(skills, "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "нет навыка «x»; есть: a, deploy");
    // The entry is still in the list, so the lookup succeeds and the failure comes from reading
    // the file.
    fs::remove(home / "skills/deploy/SKILL.md");
    EXPECT_EQ(run_skill_tool(skills, "deploy").error().message, "не удалось прочитать SKILL.md");
}

}  // namespace
}  // namespace kavra::ext
