/*
 * Checks the helpers that take a command's argument list apart, quote a word for the shell, and
 * give a reason, as Russian text, when a script's source shows an effect worth naming. An absent
 * result means that there is no such option value or nothing to report.
 */
#include "agent/guard/arguments.hpp"

#include <gtest/gtest.h>

#include "agent/guard/shell_scan.hpp"

namespace kavra::guard {
namespace {

TEST(ArgumentsTest, ShellQuote)
{
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added, and the word opened again.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("plain-word"), "plain-word");
    // Unquoted, an empty argument would vanish from the command line.
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a;b"), "'a;b'");
    // The bytes C2 A0 are a no-break space in UTF-8, which is quoted like a plain one. The literal
    // is split so that "b" is not read as part of the hex escape.
    EXPECT_EQ(shell_quote("a\xC2\xA0" "b"), "'a\xC2\xA0" "b'");
}

TEST(ArgumentsTest, OptionValue)
{
    constexpr std::string_view names[] = {"-o"};
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> value;
    };
    // The three spellings of a short option give the same value, and the equals sign is not part
    // of it. A trailing "-o" has nothing after it and counts as having no value.
    const Row rows[] = {
        {"separate", {"-o", "out.txt"}, "out.txt"},
        {"attached", {"-oout.txt"}, "out.txt"},
        {"with equals", {"-o=out.txt"}, "out.txt"},
        {"trailing", {"x", "-o"}, std::nullopt},
        {"absent", {"-x", "y"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(option_value(row.arguments, names), row.value);
    }
    constexpr std::string_view long_names[] = {"--output", "-O"};
    EXPECT_EQ(option_value(std::vector<std::string>{"--output=x"}, long_names), "x");
    // A long name takes an attached value only after "=", because "--outputx" is a different
    // option.
    EXPECT_EQ(option_value(std::vector<std::string>{"--outputx"}, long_names), std::nullopt);
}

TEST(ArgumentsTest, SplitSubcommand)
{
    // "prod" belongs to "-n" and must not be taken for the subcommand. Options after the name stay
    // in the rest untouched.
    const Subcommand plain = split_subcommand(std::vector<std::string>{"-n", "prod", "get", "pods", "-o", "x"});
    EXPECT_EQ(plain.name, "get");
    EXPECT_EQ(plain.rest, (std::vector<std::string>{"pods", "-o", "x"}));
    EXPECT_EQ(split_subcommand(std::vector<std::string>{"--version"}).name, "");
    // The empty word takes the subcommand's place, so "x" lands in the rest.
    EXPECT_EQ(split_subcommand(std::vector<std::string>{"-v", "", "x"}).rest, (std::vector<std::string>{"x"}));
}

TEST(ArgumentsTest, ScriptEffectTriesDeletionThenCommandThenNetwork)
{
    // The script matches two rules, and deletion wins over running commands; in the next line
    // running commands wins over sending data.
    EXPECT_EQ(script_effect_reason("import shutil; shutil.rmtree('x'); subprocess.run()"), "скрипт удаляет файлы");
    EXPECT_EQ(script_effect_reason("os.system('ls'); requests.post(u)"), "скрипт запускает другие команды");
    EXPECT_EQ(script_effect_reason("fetch(u, {method: 'POST'})"), "скрипт отправляет данные по сети");
    EXPECT_EQ(script_effect_reason("fetch(u, {method:\"POST\"})"), "скрипт отправляет данные по сети");
    EXPECT_EQ(script_effect_reason("print(1)"), std::nullopt);
    // Piped input cannot be inspected, so the pipe itself is the reason. Text given inline is
    // searched like any script, and input from a file gives no reason here.
    EXPECT_EQ(stdin_script_reason({StdinFeed::Kind::piped, {}}), "запуск скрипта из потока (… | python)");
    EXPECT_EQ(stdin_script_reason({StdinFeed::Kind::text, "os.remove(x)"}), "скрипт удаляет файлы");
    EXPECT_EQ(stdin_script_reason({StdinFeed::Kind::file, {}}), std::nullopt);
    EXPECT_TRUE(contains_any_char("a*b", "*?["));
    EXPECT_FALSE(contains_any_char("ab", "*?["));
}

}  // namespace
}  // namespace kavra::guard
