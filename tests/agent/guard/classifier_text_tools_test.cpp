#include "agent/guard/classifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/guard/shell_script.hpp"
#include "classifier_fixture.hpp"

namespace kavra::guard {
namespace {

using testing::RealClassifier;

const std::string kRunsCommands = "скрипт запускает другие команды";

TEST(ClassifierTextToolsTest, AwkProgramText)
{
    testing::expect_reason_rows({
        // Commands the program runs.
        {"system", "awk 'BEGIN { system(\"rm -rf build\") }'", {kRunsCommands}},
        {"print into a command", "awk '{ print $1 | \"sort -u\" }' f", {kRunsCommands}},
        {"printf into a command in a variable", "awk '{ printf \"%s\\n\", $0 | cmd }' f", {kRunsCommands}},
        {"a command's output read", "awk 'BEGIN { \"date\" | getline d; print d }'", {kRunsCommands}},
        {"a command in a variable read", "awk 'BEGIN { c = \"id\"; while ((c | getline x) > 0) n++ }'", {kRunsCommands}},
        {"coprocess", "gawk 'BEGIN { print \"x\" |& \"cat\" }'", {kRunsCommands}},
        {"extension loaded by the text", "gawk '@load \"filefuncs\"; BEGIN { }'", {kRunsCommands}},
        {"other names", "mawk 'BEGIN { system(\"id\") }'", {kRunsCommands}},
        {"nawk", "nawk '{ print | \"cat\" }' f", {kRunsCommands}},
        // Files the program writes, judged as a redirection is.
        {"print to a file outside", "awk '{ print > \"/etc/hosts.new\" }' f", {testing::outside_reason("/etc/hosts.new")}},
        {"printf appending outside", "awk '{ printf \"%s\\n\", $0 >> \"../log.txt\" }' f", {testing::outside_reason("../log.txt")}},
        {"print to a secrets file", "awk '{ print > \".env\" }' f", {testing::secrets_write_reason(".env")}},
        {"print into .git", "awk '{ print > \".git/config\" }' f", {"правка служебных файлов git (.git/config)"}},
        {"file from a field", "awk '{ print > $1 }' f", {testing::outside_reason("$1")}},
        {"file from a concatenation", "awk '{ print $2 > $1 \".txt\" }' f", {testing::outside_reason("$1 \".txt\"")}},
        {"file in parentheses", "awk '{ print $2 > (\"/etc/\" $1) }' f", {testing::outside_reason("(\"/etc/\" $1)")}},
        {"after a parenthesised list", "awk '{ print($1, $2) > \"/etc/x\" }' f", {testing::outside_reason("/etc/x")}},
        {"after a comparison in parentheses", "awk '{ print ($1 > 2) > \"/etc/x\" }' f", {testing::outside_reason("/etc/x")}},
        {"list continued over a newline", "awk '{ print $1,\n $2 > \"/etc/x\" }' f", {testing::outside_reason("/etc/x")}},
        {"in an if with an else", "awk '{ if ($1 > 0) print > \"/etc/pos\"; else print > \"neg\" }' f",
         {testing::outside_reason("/etc/pos")}},
        {"the file ends before an else", "awk '{ if ($1) print > \"neg\" else print }' f", {}},
        {"division before a pipe", "awk '{ print $1 / 2 | \"sh\" }' f", {kRunsCommands}},
        // Where the program text is, and options that take a value.
        {"text of -e", "gawk -e 'BEGIN { system(\"id\") }' f", {kRunsCommands}},
        {"abbreviated --source", "gawk --so='BEGIN { system(\"id\") }'", {kRunsCommands}},
        {"-W source", "gawk -W source='BEGIN { system(\"id\") }'", {kRunsCommands}},
        {"program after -v", "awk -v x=1 'BEGIN { system(\"id\") }'", {kRunsCommands}},
        {"a -v value is no program", "awk -v 'x=system(1)' '{ print x }' f", {}},
        {"a -F value is no program", "awk -F '|' '{ print $1 }' f", {}},
        {"attached -F value", "awk -F'|' '{ print $1 }' f", {}},
        {"with -f the first operand is input", "awk -f x.awk 'system(1)'", {}},
        {"mawk -W exec takes a file", "mawk -W exec x.awk 'system(1)'", {}},
        {"program from a pipe", "cat x.awk | awk -f - data", {"запуск скрипта из потока (… | python)"}},
        {"program from a here-string", "awk -f /dev/stdin data <<< 'BEGIN { system(\"id\") }'", {kRunsCommands}},
        {"gawk -l", "gawk -l ordchr 'BEGIN { print chr(65) }'", {"запуск программы через параметр -l"}},
        {"gawk --load", "gawk --load=ordchr 'BEGIN { }'", {"запуск программы через параметр --load"}},
        {"gawk sandbox", "gawk --sandbox 'BEGIN { system(\"id\"); print > \"/etc/x\" }'", {}},
        {"gawk -S before -l", "gawk -S -l ordchr 'BEGIN { }'", {}},
        {"sandbox of another awk", "awk --sandbox 'BEGIN { system(\"id\") }'", {kRunsCommands}},
        {"in-place edit outside", "gawk -i inplace '{ sub(/a/, \"b\") } 1' notes.txt /etc/hosts", {testing::outside_reason("/etc/hosts")}},
        {"in-place edit inside", "gawk -i inplace '{ print }' x=1 notes.txt", {}},
        {"variables dumped outside", "gawk -d/etc/vars '{ print }' f", {testing::outside_reason("/etc/vars")}},
        {"profile outside", "gawk --profile=../prof.out '{ print }' f", {testing::outside_reason("../prof.out")}},
        // Everyday work passes.
        {"fields", "awk '{print $1}' f", {}},
        {"comparison in a pattern", "awk -F: '$3 > 100 {print $1}' users.txt", {}},
        {"the input file keeps its own reason", "awk -F: '$3 > 100 {print $1}' /etc/passwd",
         {"работа с секретами (/etc/passwd)"}},
        {"comparisons and a logical and", "awk 'NR>1 && $2 >= 5' f", {}},
        {"comparison in an if", "awk '{ if (a > b) print a }' f", {}},
        {"print to a file inside", "awk '{print > \"out.txt\"}' f", {}},
        {"logical or", "awk '$1 > 0 || $2 > 0' f", {}},
        {"pipe and redirection in a string", "awk '{ print \"a | b > c\", \"system(1)\" }' f", {}},
        {"alternation in a regular expression", "awk '/a|b/ { print }' f", {}},
        {"slash in a bracket expression", "awk '$0 ~ /[/]x|y/ { n++ }' f", {}},
        {"division, then a regular expression", "awk '{ m = $1 / 2 } /x|y/' f", {}},
        {"comment", "awk '# print | \"sh\"\n{ print }' f", {}},
        {"standard streams", "awk '{ print > \"/dev/stderr\"; print > \"/dev/stdout\"; print > \"-\" }' f", {}},
        {"comparison as a printf argument", "awk '{ printf(\"%d\\n\", $1 > 5) }' f", {}},
        {"comparison in a subscript", "awk '{ a[$1 > 0]++ } END { for (k in a) print k, a[k] }' f", {}},
        {"names that only contain system", "awk '{ mysystem = 1; s = \"system\" }' f", {}},
    });
}

TEST(ClassifierTextToolsTest, SedProgramText)
{
    testing::expect_reason_rows({
        // The e command and the e flag.
        {"e command", "sed '1e id' f", {kRunsCommands}},
        {"e flag", "sed 's/.*/date/e' f", {kRunsCommands}},
        {"e flag among others", "sed 's/x/y/g2pe' f", {kRunsCommands}},
        {"custom delimiter", "sed 's|/usr|/opt|e' f", {kRunsCommands}},
        {"escaped delimiter", "sed 's,a\\,b,c,e' f", {kRunsCommands}},
        {"delimiter inside a bracket expression", "sed 's/[/]/x/e' f", {kRunsCommands}},
        {"after a custom address delimiter", "sed '\\%/tmp%e ls' f", {kRunsCommands}},
        {"negated address", "sed '$!e ls' f", {kRunsCommands}},
        {"inside a block", "sed -n '/x/{p;e ls\n}' f", {kRunsCommands}},
        {"line after appended text", "sed '1a hello\ne date' f", {kRunsCommands}},
        {"after a branch label", "sed 'b end;e id;:end' f", {kRunsCommands}},
        {"after a comment line", "sed '# note\ne id' f", {kRunsCommands}},
        {"after y", "sed 'y/abc/xyz/;e id' f", {kRunsCommands}},
        {"address forms", "sed '0~4p;2,+3p;/a/I,~4!e id' f", {kRunsCommands}},
        // Files written by w, W and the w flag.
        {"w command", "sed -n 'w /etc/out' f", {testing::outside_reason("/etc/out")}},
        {"W command", "sed '/err/W ../errors.txt' f", {testing::outside_reason("../errors.txt")}},
        {"w flag", "sed 's/a/b/w /etc/changed' f", {testing::outside_reason("/etc/changed")}},
        {"w flag after blanks", "sed 's/a/b/g w /etc/changed' f", {testing::outside_reason("/etc/changed")}},
        {"w flag to a secrets file", "sed 's/a/b/gw .env' f", {testing::secrets_write_reason(".env")}},
        {"w into .git", "sed 'w .git/x' f", {"правка служебных файлов git (.git/x)"}},
        // Where the program is.
        {"second -e", "sed -e 's/a/b/' -e 'w /etc/x' f", {testing::outside_reason("/etc/x")}},
        {"-e texts joined by newlines", "sed -e '1a\\' -e 'e id' f", {}},
        {"--expression", "sed --expression='1e id' f", {kRunsCommands}},
        {"-e in a cluster", "sed -ne '1e id' f", {kRunsCommands}},
        {"option after the files", "sed f.txt -e 'w /etc/x'", {testing::outside_reason("/etc/x")}},
        {"-l takes a value", "sed -l 80 '1e id' f", {kRunsCommands}},
        {"-E takes none", "sed -E 's/(a)/\\1/e' f", {kRunsCommands}},
        {"program file", "sed -f script.sed f", {}},
        {"program from a here-string", "sed -f - f <<< 'e id'", {kRunsCommands}},
        {"sandbox", "sed --sandbox '1e id;w /etc/x' f", {}},
        {"in-place reason first", "sed -i 's/a/b/w /etc/x' /etc/y", {testing::outside_reason("/etc/y")}},
        {"in-place inside, w outside", "sed -i 's/a/b/w /etc/x' notes.txt", {testing::outside_reason("/etc/x")}},
        {"a program sed rejects", "sed '1k;e id' f", {}},
        {"BSD -i with an empty suffix", "sed -i '' 's/a/b/w /etc/x' notes.txt", {testing::outside_reason("/etc/x")}},
        {"BSD -i with a suffix", "sed -i .bak '1e id' notes.txt", {kRunsCommands}},
        {"GNU -i before a file named like a command", "sed -i 's/a/b/' examples.txt", {}},
        // Everyday work passes.
        {"print lines", "sed -n '1,5p' f", {}},
        {"substitute", "sed 's/a/b/g' f", {}},
        {"delete", "sed '/x/d' f", {}},
        {"e in a pattern", "sed -e 's/e/E/' f", {}},
        {"w and e in the replacement", "sed 's/we/ew/;/e/s/w/W/g' f", {}},
        {"w and e in y", "sed 'y/ew/EW/' f", {}},
        {"appended text", "sed 'a hello w world' f", {}},
        {"inserted text on its own line", "sed '1i\\\nwrite e here' f", {}},
        {"standard output", "sed 's/x/y/w /dev/stdout' f", {}},
        {"read a file", "sed 'r /etc/hosts' f", {}},
        {"comment", "sed '# e id' f", {}},
        {"labels named e and w", "sed ':e;s/a/b/;te;:w;bw' f", {}},
        {"bracket expression", "sed 's/[e]/w/;s/[[:space:]]/ /g' f", {}},
        {"block of ranges", "sed -n '/start/,/end/{/e/p}' f", {}},
    });
}

}  // namespace
}  // namespace kavra::guard
