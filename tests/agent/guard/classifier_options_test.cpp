/*
 * Pins down which options make an ordinary command start a program or write a file, and the exact
 * reason the guard gives for it. Most of the work is in tables of shell lines passed to
 * expect_reason_rows, which analyses each line with a new fixture and compares the complete list
 * of reasons, so an extra reason fails as much as a missing one. An empty list means that the
 * command passes without a question. The last test skips the shell and calls classify_command with
 * arguments that are already split.
 */
#include "agent/guard/classifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/guard/shell_scan.hpp"
#include "agent/guard/shell_script.hpp"
#include "classifier_fixture.hpp"

namespace kavra::guard {
namespace {

using testing::kDelete;
using testing::RealClassifier;

// Builds the expected reason from the option as the user typed it, without its value.
// "--pre=./unpack" is reported as "--pre", "-P./view" as "-P", and the cluster in "-avze ./myssh"
// as "-e". An abbreviation stays abbreviated, so "--compress=./pack" gives "--compress".
std::string runs_program(std::string_view option)
{
    // The conversion is needed because a string literal and a string_view cannot be joined with +.
    return "запуск программы через параметр " + std::string(option);
}

// Options whose value the command starts as a program: an unknown program asks with the
// option as written, a harmless one passes, and a value that is a script keeps its own reason.
TEST(ClassifierOptionsTest, OptionsThatRunAProgram)
{
    // Rows come in groups that hold the option fixed and vary the value. For rg, "./unpack" is
    // unknown and asks, "rm -rf x" is read as a script and gives the deletion reason, "cat"
    // passes, and an empty value switches the preprocessor off. For less, the first character
    // after "+" decides: "!" and "|" run a command, "/" starts a search, so the bar in "+/a|b" is
    // plain text, and keys that cannot be interpreted, such as ":e", ask as well. After "--" the
    // same text is a file name.
    testing::expect_reason_rows({
        {"rg preprocessor", "rg --pre ./unpack TODO src", {runs_program("--pre")}},
        {"rg preprocessor attached", "rg --pre=./unpack TODO", {runs_program("--pre")}},
        {"rg preprocessor that deletes", "rg --pre 'rm -rf x' TODO", {kDelete}},
        {"rg harmless preprocessor", "rg --pre cat TODO", {}},
        {"rg preprocessor turned off", "rg --pre '' TODO", {}},
        {"rg search", "rg -n TODO src", {}},
        {"rg glob is no program", "rg -g '*.rs' --type-add 'x:*.x' TODO", {}},
        {"sort compression program", "sort --compress-program=./pack -u words.txt",
         {runs_program("--compress-program")}},
        {"sort abbreviated option", "sort --compress=./pack words.txt", {runs_program("--compress")}},
        {"sort compressor with a level", "sort --compress-program 'zstd -19' words.txt", {}},
        {"sort keys", "sort -k2 -t, -u words.txt", {}},
        {"man pager", "man -P ./view ls", {runs_program("-P")}},
        {"man pager attached", "man -P./view ls", {runs_program("-P")}},
        {"man long pager", "man --pager='less -R' ls", {runs_program("--pager")}},
        {"man harmless pager", "man --pager=cat ls", {}},
        {"man browser", "man -Hfirefox ls", {runs_program("-H")}},
        {"man browser from the environment", "man --html ls", {runs_program("--html")}},
        {"man page", "man ls", {}},
        {"man section", "man -s 3 printf", {}},
        {"less shell command", "less '+!rm -rf x' a.txt", {kDelete}},
        {"less shell command for every file", "less '++!./notify' a.txt", {runs_program("+")}},
        {"less pipe to a command", "less '+|a./mail' a.txt", {runs_program("+")}},
        {"less harmless shell command", "less '+!cat' a.txt", {}},
        {"less keys it cannot read", "less '+:e /etc/x' a.txt", {runs_program("+")}},
        {"less search", "less +/TODO a.txt", {}},
        {"less search with a bar", "less '+/a|b' a.txt", {}},
        {"less follow and line", "less +F +100 a.txt", {}},
        {"less file named like a command", "less -- '+!x'", {}},
        {"less key file", "less -k keys a.txt", {runs_program("-k")}},
        {"less key source", "less --lesskey-src=keys a.txt", {runs_program("--lesskey-src")}},
        {"less raw colours", "less -R README.md", {}},
        {"openssl engine", "openssl req -engine pkcs11 -new", {runs_program("-engine")}},
        {"pandoc filter", "pandoc --filter ./f a.md", {runs_program("--filter")}},
        {"pandoc short filter", "pandoc -s -F./f a.md", {runs_program("-F")}},
        {"pandoc lua filter", "pandoc -L x.lua a.md", {runs_program("-L")}},
        {"pandoc pdf engine", "pandoc --pdf-engine=xelatex -o out.pdf a.md", {runs_program("--pdf-engine")}},
        {"sdiff diff program", "sdiff --diff-program=./d a b", {runs_program("--diff-program")}},
        {"diff3 diff program", "diff3 --diff-program ./d a b c", {runs_program("--diff-program")}},
    });
}

// The archivers, copiers and installers keep the reasons they had and ask for an unknown
// program only when nothing else does.
TEST(ClassifierOptionsTest, ArchiversAndCopiersRunPrograms)
{
    // Shows the priority between reasons. "tar -I ./pack -cf /etc/a.tar src" has both an unknown
    // program and an outside archive, and just the archive is reported; rsync to a host likewise
    // keeps its connection reason. Spelling matters too: in "-cI./pack" the rest of the cluster is
    // the value of -I, zip's "-TT" is one option and not "-T" twice, and "--strip" must not be
    // taken for "--strip-program". The scp setting name is matched in any letter case, with "=" or
    // a blank before the value.
    testing::expect_reason_rows({
        {"tar harmless compressor", "tar -I zstd -xf a.tar.zst", {}},
        {"tar compressor with a level", "tar --use-compress-program='zstd -19' -cf a.tar src", {}},
        {"tar unknown compressor", "tar -I ./pack -cf a.tar src", {runs_program("-I")}},
        {"tar compressor in a cluster", "tar -cI./pack -f a.tar src", {runs_program("-I")}},
        {"tar to-command", "tar -xf a.tar --to-command=./each", {runs_program("--to-command")}},
        {"tar to-command that deletes", "tar -xf a.tar --to-command='rm -rf x'", {kDelete}},
        {"tar remote shell", "gtar --rsh-command=./r -xf a.tar", {runs_program("--rsh-command")}},
        {"tar checkpoint program", "tar -cf a.tar --checkpoint-action=exec=./cp src",
         {runs_program("--checkpoint-action")}},
        {"tar archive outside first", "tar -I ./pack -cf /etc/a.tar src", {testing::outside_reason("/etc/a.tar")}},
        {"zip test command", "zip -T -TT ./check out.zip src", {runs_program("-TT")}},
        {"zip usual test command", "zip -T -TT 'unzip -tqq' out.zip src", {}},
        {"install strip program", "install --strip-program=./s -s a bin/a", {runs_program("--strip-program")}},
        {"install strip is no program", "install --strip a bin/a", {}},
        {"split filter", "split --filter='./up $FILE' -l 10 big.txt", {runs_program("--filter")}},
        {"split lines", "split -l 10 big.txt chunk", {}},
        {"rsync remote shell", "rsync -a -e ./myssh src/ dst/", {runs_program("-e")}},
        {"rsync remote shell in a cluster", "rsync -avze ./myssh src/ dst/", {runs_program("-e")}},
        {"rsync remote rsync", "rsync --rsync-path='sudo rsync' src/ dst/", {"права администратора (sudo)"}},
        {"rsync to a host keeps its reason", "rsync -e ./myssh src/ host:dst/",
         {"подключение к другому компьютеру (rsync)"}},
        {"rsync local", "rsync -a src/ dst/", {}},
        {"scp program", "scp -S ./tunnel a b", {runs_program("-S")}},
        {"scp proxy command", "scp -o 'ProxyCommand=rm -rf x' a b", {kDelete}},
        {"scp proxy command with a blank", "scp -o 'proxycommand ./p' a b", {runs_program("-o")}},
        {"scp port", "scp -o Port=2222 a b", {}},
    });
}

// Git can start programs from two places: settings given with -c or --config-env before the
// subcommand, and options of the subcommand itself. For a setting the reason names the option that
// carried it, so core.pager and diff.external both give "-c".
TEST(ClassifierOptionsTest, GitSettingsAndOptionsThatRunAProgram)
{
    // This is the reason text, which differs in its ending from the category label that the
    // coverage test expects for the same command. The two are not interchangeable.
    const std::string push = "отправка в git (push)";
    // The same letter changes meaning with the subcommand: "-u" names a program for clone but not
    // for fetch. "git grep -O" takes its pager attached, so in "-O ./view" the second word is a
    // pattern, and after "-e" the text "-O" is a pattern too. Settings that accept a switch or a
    // program depend on the value: "core.fsmonitor=true" passes, "./m" asks. An unknown program
    // gives way to the push reason, but a setting that deletes files is reported instead of the
    // push.
    testing::expect_reason_rows({
        {"pager that deletes", "git -c core.pager='rm -rf x' log", {kDelete}},
        {"unknown pager", "git -c core.pager=./p log", {runs_program("-c")}},
        {"harmless pager", "git -c core.pager=cat log", {}},
        {"colour setting", "git -c color.ui=always log", {}},
        {"pager of one command", "git -c pager.log=./p log", {runs_program("-c")}},
        {"pager of one command off", "git -c pager.log=false log", {}},
        {"external diff", "git -c diff.external=./d diff", {runs_program("-c")}},
        {"credential helper for an address", "git -c credential.https://x.org.helper=./h fetch", {runs_program("-c")}},
        {"gpg program", "git -c gpg.program=./g log --show-signature", {runs_program("-c")}},
        {"fsmonitor on", "git -c core.fsmonitor=true status", {}},
        {"hooks folder", "git -c core.hooksPath=hooks status", {runs_program("-c")}},
        {"included settings", "git -c include.path=/tmp/x.cfg log", {runs_program("-c")}},
        {"ext transport allowed", "git -c protocol.ext.allow=always ls-remote x", {runs_program("-c")}},
        {"transports refused", "git -c protocol.allow=never fetch", {}},
        {"submodule update command", "git -c 'submodule.a.update=!./u' status", {runs_program("-c")}},
        {"trace file outside", "git -c trace2.eventTarget=/etc/x log", {testing::outside_reason("/etc/x")}},
        {"trace to standard error", "git -c trace2.eventTarget=1 log", {}},
        {"setting from the environment", "git --config-env=core.pager=P log", {runs_program("--config-env")}},
        {"setting from the environment apart", "git --config-env core.editor=E log", {runs_program("--config-env")}},
        {"plain setting from the environment", "git --config-env=color.ui=C log", {}},
        {"git programs folder", "git --exec-path=/tmp/bin log", {runs_program("--exec-path")}},
        {"git programs folder shown", "git --exec-path", {}},
        {"push keeps its reason", "git -c core.sshCommand=./s push", {push}},
        {"script setting before push", "git -c core.sshCommand='rm -rf x' push", {kDelete}},
        {"grep pager", "git grep -O./view TODO", {runs_program("-O")}},
        {"grep long pager", "git grep --open-files-in-pager=vim TODO", {runs_program("--open-files-in-pager")}},
        {"grep pager of the environment", "git grep -O ./view", {}},
        {"grep pattern like an option", "git grep -e -O TODO", {}},
        {"grep line numbers", "git grep -n x", {}},
        {"ls-remote upload pack", "git ls-remote --upload-pack=./u origin", {runs_program("--upload-pack")}},
        {"fetch upload pack", "git fetch --upload-pack ./u origin", {runs_program("--upload-pack")}},
        {"fetch update head", "git fetch -u origin", {}},
        {"clone upload pack", "git clone -u ./u URL", {runs_program("-u")}},
        {"clone template", "git clone --template=./t URL", {runs_program("--template")}},
        {"clone setting", "git clone -c core.fsmonitor=./m URL", {runs_program("-c")}},
        {"clone plain setting", "git clone --config core.autocrlf=true URL", {}},
        {"archive remote program", "git archive --exec=./x --remote=r HEAD", {runs_program("--exec")}},
        {"difftool command", "git difftool -x ./cmp", {runs_program("-x")}},
        {"difftool long command", "git difftool --extcmd=./cmp HEAD", {runs_program("--extcmd")}},
        {"log", "git log --oneline -5", {}},
    });
}

// Options and operands that name a file the command writes give the reason a redirection to
// that file gives.
TEST(ClassifierOptionsTest, OutputOptionsWriteFiles)
{
    // The file lies inside the project, so this reason comes from its name alone. When a path is
    // both secret and outside, as with "-keyout /etc/k.pem", the secrets reason is the one
    // reported.
    const std::string secrets = "запись в файл с секретами (.env)";
    // Many rows guard the counting of operands. "uniq a.txt /etc/x" writes its second operand, but
    // in "uniq -f 1 /etc/hosts" the 1 belongs to -f, which leaves /etc/hosts as the input. For
    // mktemp the folder and template are joined, so "--tmpdir=.. x.XXXX" reports "../x.XXXX",
    // while "--tmpdir x.XXXX" has no folder value and passes. A dry run with -u creates nothing,
    // and "-" for ctags is standard output. Paths appear in the reason as typed: "~/tags" is not
    // expanded.
    testing::expect_reason_rows({
        {"sort output outside", "sort -o /etc/x words.txt", {testing::outside_reason("/etc/x")}},
        {"sort output in a cluster", "sort -uo /etc/x words.txt", {testing::outside_reason("/etc/x")}},
        {"sort output inside", "sort -o sorted.txt words.txt", {}},
        {"sort output to secrets", "sort -o .env words.txt", {secrets}},
        {"sort temporary folder", "sort -T /etc words.txt", {testing::outside_reason("/etc")}},
        {"sort unique", "sort -u words.txt", {}},
        {"shuf output", "shuf --output=/etc/x a.txt", {testing::outside_reason("/etc/x")}},
        {"uniq output operand", "uniq a.txt /etc/x", {testing::outside_reason("/etc/x")}},
        {"uniq skips a field value", "uniq -f 1 /etc/hosts", {}},
        {"uniq input only", "uniq a.txt", {}},
        {"xxd output operand", "xxd a.bin /etc/x", {testing::outside_reason("/etc/x")}},
        {"xxd reverse output", "xxd -r dump.hex ../out.bin", {testing::outside_reason("../out.bin")}},
        {"xxd reverse inside", "xxd -r dump.hex out.bin", {}},
        {"xxd seek value", "xxd -s 10 /etc/hosts", {}},
        {"xxd file", "xxd file", {}},
        {"iconv output", "iconv -f latin1 -t utf-8 -o /etc/x a.txt", {testing::outside_reason("/etc/x")}},
        {"iconv to standard output", "iconv -f latin1 -t utf-8 a.txt", {}},
        {"openssl output", "openssl rand -hex -out ~/x.txt 8", {testing::outside_reason("~/x.txt")}},
        {"openssl key output", "openssl req -x509 -keyout /etc/k.pem -out cert.pem",
         {"запись в файл с секретами (/etc/k.pem)"}},
        {"openssl digest", "openssl dgst -sha256 a.txt", {}},
        {"zstd output", "zstd -19 -o /etc/x.zst a", {testing::outside_reason("/etc/x.zst")}},
        {"zstd output folder", "zstd --output-dir-flat=/etc a", {testing::outside_reason("/etc")}},
        {"pandoc output", "pandoc -o ../doc.html a.md", {testing::outside_reason("../doc.html")}},
        {"pandoc output inside", "pandoc -s -o doc.html a.md", {}},
        {"uudecode output", "uudecode -o /etc/x a.uu", {testing::outside_reason("/etc/x")}},
        {"patch output", "patch -o /etc/x a.c fix.diff", {testing::outside_reason("/etc/x")}},
        {"patch original file", "patch /etc/hosts fix.diff", {testing::outside_reason("/etc/hosts")}},
        {"patch strip value", "patch -p 1 -i fix.diff", {}},
        {"patch folder", "patch -d /etc -p1 -i fix.diff", {testing::outside_reason("/etc")}},
        {"csplit prefix", "csplit --prefix=/etc/chunk a.txt 10", {testing::outside_reason("/etc/chunk")}},
        {"csplit inside", "csplit -f chunk a.txt '/^#/' '{*}'", {}},
        {"less log file", "less -o/etc/x", {testing::outside_reason("/etc/x")}},
        {"less overwritten log file", "less --LOG-FILE ../log.txt", {testing::outside_reason("../log.txt")}},
        {"less save key", "less '+s/etc/x'", {testing::outside_reason("/etc/x")}},
        {"mktemp folder", "mktemp -p /etc", {testing::outside_reason("/etc")}},
        {"mktemp folder and template", "mktemp --tmpdir=.. x.XXXX", {testing::outside_reason("../x.XXXX")}},
        {"mktemp template outside", "mktemp ../x.XXXX", {testing::outside_reason("../x.XXXX")}},
        {"mktemp dry run", "mktemp -u ../x.XXXX", {}},
        {"mktemp in the temporary folder", "mktemp -d", {}},
        {"mktemp template in the temporary folder", "mktemp --tmpdir x.XXXX", {}},
        {"sdiff merged output", "sdiff -o /etc/x a b", {testing::outside_reason("/etc/x")}},
        {"tree output outside", "tree -L 2 -o /etc/x", {testing::outside_reason("/etc/x")}},
        {"tree output inside", "tree -a -o tree.txt", {}},
        {"tree pattern value", "tree -I node_modules -L 2 src", {}},
        {"script log file", "script -q -O /etc/x -c ls", {testing::outside_reason("/etc/x")}},
        {"script timing log", "script --log-timing=../t.log -c ls out.txt", {testing::outside_reason("../t.log")}},
        {"xvfb-run error file", "xvfb-run -e /etc/x.log make test", {testing::outside_reason("/etc/x.log")}},
        {"xvfb-run inside", "xvfb-run -a make test", {}},
        {"ctags tag file", "ctags -R -f ~/tags .", {testing::outside_reason("~/tags")}},
        {"ctags to standard output", "ctags -f - a.c", {}},
        {"tar index file", "tar -tf a.tar --index-file=/etc/x", {testing::outside_reason("/etc/x")}},
        {"tar snapshot file", "tar -x -g /etc/snap -f a.tar", {testing::outside_reason("/etc/snap")}},
        {"zip new archive", "zip in.zip -O /etc/x.zip -u a", {testing::outside_reason("/etc/x.zip")}},
        {"zip log file", "zip out.zip a -lf /etc/x.log", {testing::outside_reason("/etc/x.log")}},
        {"rsync log file", "rsync -a --log-file=/etc/x src/ dst/", {testing::outside_reason("/etc/x")}},
        {"git diff output", "git diff --output=/etc/x", {testing::outside_reason("/etc/x")}},
        {"git log output", "git log -p --output ../x.patch", {testing::outside_reason("../x.patch")}},
        {"git format-patch folder", "git format-patch -o /etc/p HEAD~1", {testing::outside_reason("/etc/p")}},
        {"git format-patch inside", "git format-patch -o patches HEAD~1", {}},
        {"git archive output", "git archive -o ../x.tar HEAD", {testing::outside_reason("../x.tar")}},
        {"git bundle file", "git bundle create /etc/x.bundle HEAD", {testing::outside_reason("/etc/x.bundle")}},
        {"git show", "git show HEAD:a.txt", {}},
    });
}

// The classifier on its own, for names written the way the shell does not: options after
// operands and a "--" that ends the options.
TEST(ClassifierOptionsTest, OperandsAfterTheOptionsEnd)
{
    // Unlike the tables above, these rows share one fixture, one counter and one scan, so a row
    // must not depend on a fresh state.
    RealClassifier fixture;
    WorkCounter counter(1 << 16);
    ShellScan scan(fixture.context, counter);
    const StdinFeed feed{};
    // Differs from ReasonRow because classify_command takes the command name apart from its
    // arguments and returns a single optional reason instead of a list. An empty optional means
    // that nothing was found; name is used just to label a failure.
    struct Case {
        std::string name;
        std::string command;
        std::vector<std::string> arguments;
        std::optional<std::string> reason;
    };
    // In {"--", "-a", "/etc/x"} the "--" turns "-a" into the input file, so /etc/x is the second
    // operand and the output of uniq. For sort an option after an operand still counts, yet after
    // "--" both "-o" and "/etc/x" are inputs and nothing is written. For xxd a second operand "-"
    // is standard output, and "-ps" is one option, which leaves a.bin as the lone input.
    const std::vector<Case> cases = {
        {"uniq output after --", "uniq", {"--", "-a", "/etc/x"}, testing::outside_reason("/etc/x")},
        {"sort output after the input", "sort", {"words.txt", "-o", "/etc/x"}, testing::outside_reason("/etc/x")},
        {"sort output value after --", "sort", {"--", "-o", "/etc/x"}, std::nullopt},
        {"xxd standard output", "xxd", {"a.bin", "-"}, std::nullopt},
        {"xxd options are whole words", "xxd", {"-ps", "a.bin"}, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Comparing the optionals checks both whether there is a reason and its exact text.
        EXPECT_EQ(classify_command(row.command, row.arguments, feed, scan), row.reason);
    }
}

}  // namespace
}  // namespace kavra::guard
