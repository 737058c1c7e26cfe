/*
 * Pins how hook settings in JSON become a flat list of entries, from plain text up to whole
 * folders. The ParseHooks tests pass strings straight to the parser and check its defaults, limits
 * and errors. The later tests write files and go through the loaders, which add the path to an
 * error and, for a project, a fingerprint over the texts that define its hooks. Malformed single
 * items are skipped, while a bad root or a bad matcher fails the whole text.
 */
#include "ext/hooks/hooks_config.hpp"

#include <gtest/gtest.h>

#include "agent/tools/files/file_text.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

std::vector<HookEntry> parsed(std::string_view text)
{
    auto entries = parse_hooks(text);
    // A fatal assertion is not allowed in a function that returns a value, so a parse error is
    // recorded here and an empty list goes back. The size check in the caller then ends the test.
    EXPECT_TRUE(entries.has_value()) << (entries.has_value() ? "" : entries.error().message);
    return entries.has_value() ? *entries : std::vector<HookEntry>{};
}

// The matcher part is pasted right before the hooks key, so it must be empty or end with a comma.
// The hook part is the inside of one hook object, without its braces.
std::string group_with(std::string_view matcher_member, std::string_view hook_members)
{
    return R"({"hooks":{"PreToolUse":[{)" + std::string(matcher_member) + R"("hooks":[{)" + std::string(hook_members)
           + "}]}]}}";
}

TEST(ParseHooks, BareRootGivesOneEntryWithDefaults)
{
    // The events may stand at the root, without the outer hooks object that other tests use.
    auto entries = parsed(R"({"PreToolUse":[{"hooks":[{"command":"echo a"}]}]})");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].event, "PreToolUse");
    EXPECT_FALSE(entries[0].matcher);
    EXPECT_EQ(entries[0].command, "echo a");
    // 60 seconds is the default when no timeout is given.
    EXPECT_EQ(entries[0].timeout_s, 60);
    EXPECT_TRUE(entries[0].env.empty());
}

TEST(ParseHooks, MatchersAreAnchoredPatterns)
{
    struct Row {
        const char* name;
        // Raw JSON value with its quotes and the trailing comma that group_with needs.
        const char* matcher;
        std::vector<std::pair<const char*, bool>> tools;
    };
    // A star, even with spaces round it, and an empty string fit every tool. Other matchers must
    // cover the whole name with the same case: Bash fits neither Bash2 nor MyBash nor bash.
    const Row rows[] = {
        {"star with spaces", "\" * \",", {{"Bash", true}, {"anything", true}}},
        {"empty", "\"\",", {{"Bash", true}}},
        {"exact name", "\"Bash\",", {{"Bash", true}, {"Bash2", false}, {"bash", false}, {"MyBash", false}}},
        {"alternation", "\"Bash|Write\",", {{"Bash", true}, {"Write", true}, {"Edit", false}}},
        {"class", "\"mcp__.*\",", {{"mcp__a__b", true}, {"Read", false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto entries = parsed(group_with(std::string(R"("matcher":)") + row.matcher, R"("command":"x")"));
        ASSERT_EQ(entries.size(), 1u);
        for (const auto& [tool, fits] : row.tools)
            EXPECT_EQ(entries[0].fits(std::string_view(tool)), fits) << tool;
        // The prompt and stop events ask without a tool: every entry fits.
        EXPECT_TRUE(entries[0].fits(std::nullopt));
    }
}

TEST(ParseHooks, BadMatcherFailsTheWholeFile)
{
    // The Stop group is valid, yet it is lost too: one bad pattern gives an error instead of a
    // partial list. The message quotes the matcher after trimming.
    auto entries = parse_hooks(R"({"Stop":[{"hooks":[{"command":"ok"}]}],"PreToolUse":[{"matcher":" ( ","hooks":[{"command":"x"}]}]})");
    ASSERT_FALSE(entries.has_value());
    EXPECT_TRUE(entries.error().message.starts_with("неверный matcher «(»: ")) << entries.error().message;
    // Some reason must follow the prefix, but its wording is left open.
    EXPECT_GT(entries.error().message.size(), std::string("неверный matcher «(»: ").size());
}

TEST(ParseHooks, TimeoutsAndCommands)
{
    struct Row {
        const char* timeout;
        int expected;
    };
    // Whole numbers are held to 1 through 600, so 0 gives 1 and 601 gives 600. A fraction, a
    // negative number, a string or 1e30 gives the default of 60. The last row is the largest
    // unsigned 64-bit value; it must be limited before it is narrowed to int, where it would turn
    // into -1.
    const Row rows[] = {{"0", 1}, {"601", 600}, {"5.5", 60}, {"-3", 60}, {"\"10\"", 60}, {"30", 30}, {"1e30", 60},
                        {"18446744073709551615", 600}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timeout);
        auto entries = parsed(group_with("", std::string(R"("command":"x","timeout":)") + row.timeout));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].timeout_s, row.expected);
    }
    // Blank, non-string and missing commands are skipped, as is a list item that is not an object.
    // The one that stays keeps its outer spaces.
    auto commands = parsed(R"({"Stop":[{"hooks":[{"command":"  "},{"command":" x "},{"command":5},"s",{"type":"command"}]}]})");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, " x ");
}

TEST(ParseHooks, OnlyTheFourEventsInKeyOrder)
{
    // Event names mind case, so pretooluse is ignored. PostToolUse holds an object instead of a
    // list and gives nothing, and the stray string among the groups is passed over, both without
    // an error.
    auto entries = parsed(R"({"hooks":{"pretooluse":[{"hooks":[{"command":"lower"}]}],
        "UserPromptSubmit":[{"hooks":[{"command":"u1"},{"command":"u2"}]}],
        "Stop":[{"hooks":[{"command":"s"}]}],"PostToolUse":{"hooks":[]},
        "PreToolUse":["x",{"hooks":[{"command":"p"}]}]}})");
    std::vector<std::string> seen;
    for (const HookEntry& entry : entries)
        seen.push_back(entry.event + ":" + entry.command);
    // Events come in key order, not in the order of the text, where UserPromptSubmit stands before
    // Stop. Within one event the order of the list is kept, u1 before u2.
    EXPECT_EQ(seen, (std::vector<std::string>{"PreToolUse:p", "Stop:s", "UserPromptSubmit:u1", "UserPromptSubmit:u2"}));
}

TEST(ParseHooks, RootErrors)
{
    auto array = parse_hooks("[]");
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error().message, "ожидался объект {\"hooks\": {событие: [...]}}");
    // A hooks member that is not an object gets the same message as a root that is not one.
    auto wrapped = parse_hooks(R"({"hooks":[1]})");
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().message, array.error().message);
    auto broken = parse_hooks("{");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().message.starts_with("не JSON: ")) << broken.error().message;
    EXPECT_GT(broken.error().message.size(), std::string("не JSON: ").size());
}

TEST(ReadHooksFile, MissingIsSilentAndBrokenIsPrefixed)
{
    test::TempDir home;
    // Having no hooks file is a normal state, so it gives neither hooks nor an error.
    HookFileRead missing = read_hooks_file(home.path());
    EXPECT_TRUE(missing.hooks.empty());
    EXPECT_FALSE(missing.error);
    test::write_file(home / "hooks.json", "{");
    HookFileRead broken = read_hooks_file(home.path());
    EXPECT_TRUE(broken.hooks.empty());
    ASSERT_TRUE(broken.error);
    EXPECT_TRUE(broken.error->starts_with((home / "hooks.json").string() + ": не JSON: ")) << *broken.error;
}

TEST(ProjectHooks, FingerprintCoversTheHookTextsOnly)
{
    test::TempDir project;
    const std::string kavra_text = R"({"Stop":[{"hooks":[{"command":"a"}]}]})";
    test::write_file(project / ".kavra/hooks.json", kavra_text);
    // The matcher is written before the hooks here on purpose: the expected input below has them
    // the other way round.
    test::write_file(project / ".claude/settings.json",
                     R"({"model":"x","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"b"}]}]}})");
    ProjectHooks first = load_project_hooks(project.path());
    ASSERT_EQ(first.hooks.size(), 2u);
    EXPECT_FALSE(first.error);
    const std::string kavra_path = (project / ".kavra/hooks.json").string();
    const std::string claude_path = (project / ".claude/settings.json").string();
    // The order of the files matters, because their texts are joined in this order for the
    // fingerprint.
    EXPECT_EQ(first.files, (std::vector<std::string>{kavra_path, claude_path}));
    // Each file adds its path, a line break, its text and another line break. The text of
    // hooks.json goes in as it stands, while the settings file is cut down to its hooks member and
    // written compactly with sorted keys.
    const std::string input = kavra_path + "\n" + kavra_text + "\n" + claude_path + "\n"
                              + R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"b"}],"matcher":"Bash"}]}})" + "\n";
    EXPECT_EQ(first.fingerprint, sha256_hex(input));

    // Other settings and the layout of "hooks" do not count.
    test::write_file(project / ".claude/settings.json",
                     "{\"hooks\": {\n  \"PreToolUse\": [ {\"hooks\": [{\"command\": \"b\"}], \"matcher\": \"Bash\"} ]\n},"
                     " \"model\": \"y\"}");
    EXPECT_EQ(load_project_hooks(project.path()).fingerprint, first.fingerprint);
    // One space in hooks.json does.
    test::write_file(project / ".kavra/hooks.json", kavra_text + " ");
    EXPECT_NE(load_project_hooks(project.path()).fingerprint, first.fingerprint);
}

TEST(ProjectHooks, BrokenFilesCountButGiveNoHooks)
{
    test::TempDir project;
    test::write_file(project / ".kavra/hooks.json", "{");
    ProjectHooks broken = load_project_hooks(project.path());
    EXPECT_TRUE(broken.hooks.empty());
    // With no hooks from either file there is nothing to approve, so the fingerprint stays empty
    // even though an error is reported.
    EXPECT_TRUE(broken.fingerprint.empty());
    ASSERT_TRUE(broken.error);
    EXPECT_TRUE(broken.error->starts_with((project / ".kavra/hooks.json").string() + ": не JSON: "));

    // A broken hooks.json still changes the fingerprint of the settings file's hooks; the last
    // error wins.
    test::write_file(project / ".claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"s"}]}]}})");
    ProjectHooks with_settings = load_project_hooks(project.path());
    EXPECT_EQ(with_settings.hooks.size(), 1u);
    // Still broken, but one space longer, which is enough to give another fingerprint.
    test::write_file(project / ".kavra/hooks.json", "{ ");
    EXPECT_NE(load_project_hooks(project.path()).fingerprint, with_settings.fingerprint);
    // The settings file is read second, so its error replaces the one from hooks.json.
    test::write_file(project / ".claude/settings.json", "{x");
    ProjectHooks both = load_project_hooks(project.path());
    ASSERT_TRUE(both.error);
    EXPECT_TRUE(both.error->starts_with((project / ".claude/settings.json").string() + ": не JSON: ")) << *both.error;
}

}  // namespace
}  // namespace kavra::ext
