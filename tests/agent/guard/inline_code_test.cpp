// Code given to an interpreter on its command line passes only when it is plainly read-only;
// code that writes, renames, deletes, starts programs or opens connections asks, and so does
// code the reading cannot follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/guard/inline_code.hpp"
#include "agent/guard/reasons.hpp"
#include "agent/guard/shell_script.hpp"
#include "classifier_fixture.hpp"

// A namespace of its own: test files are compiled together in batches.
namespace kavra::guard::inline_code_test {
namespace {

using testing::outside_reason;
using testing::RealClassifier;
using Reasons = std::vector<std::string>;

// Each call builds its own fixture, so the result depends on the command alone and rows may be
// added or reordered freely. The reasons are returned by value and outlive the fixture.
Reasons reasons_of(const std::string& command)
{
    // Has to be a named local: the context passed below belongs to it and must stay alive for the
    // whole analysis.
    RealClassifier fixture;
    return analyze_command(command, fixture.context);
}

// Builds the expected reason with the guard's own unchecked_code_reason, so the rows fix which
// construct is named, not the wording around it. Rows for plain deletion or for starting commands
// spell out their full text instead, because those reasons name no construct.
std::string changes(std::string_view construct)
{
    return unchecked_code_reason(construct);
}

// Everyday one-liners that only read: none may ask.
TEST(InlineCodeTest, PlainlyReadOnlyOneLinersPass)
{
    // Many entries are near neighbours of rows that ask below. Importing os is fine with os.getcwd
    // but not with os.rename; open passes with no mode or with 'rb'; sys.stdout.write passes
    // because the word write alone decides nothing. When adding an entry, mind three layers of
    // quoting: \\n in the C++ text reaches the shell as \n, stays so inside single quotes, and is
    // turned into a line break by the interpreter.
    const std::vector<std::string> commands = {
        "python3 -c 'print(1+1)'",
        "python3 -c 'import json,sys; print(json.load(sys.stdin)[\"a\"])' < data.json",
        "python3 -c \"import sys; print(sys.version)\"",
        "python -c 'import platform; print(platform.python_version())'",
        "python3 -c 'import json; print(json.dumps(json.load(open(\"package.json\"))[\"version\"]))'",
        "python3 -c \"import sys, json; d = json.load(sys.stdin); print(len(d['items']))\" < a.json",
        "python3 -c 'import os; print(os.getcwd())'",
        "python3 -c \"import os; print(os.environ.get('PATH'))\"",
        "python3 -c 'import sys; [print(l.strip()) for l in sys.stdin if l.strip()]' < notes.txt",
        "python3 -c \"import yaml, sys; print(yaml.safe_load(open('config.yml'))['name'])\"",
        "python3 -c 'import django; print(django.get_version())'",
        "python3.11 -c 'import sys; print(sys.path)'",
        "python3 -c \"for i in range(3): print(i)\"",
        "python3 -c 'import math; print(math.sqrt(2))'",
        "python3 -c \"import re,sys; print(re.findall(r'\\d+', sys.stdin.read()))\" < log.txt",
        "python3 -c \"import datetime; print(datetime.datetime.now().isoformat())\"",
        "python3 -c 'import numpy as np; print(np.__version__)'",
        "python3 -c \"with open('data.csv') as f: print(sum(1 for _ in f))\"",
        "python3 -c 'import uuid; print(uuid.uuid4())'",
        "python3 -c \"import hashlib; print(hashlib.sha256(open('a.bin','rb').read()).hexdigest())\"",
        "python3 -c 'import os.path; print(os.path.exists(\"setup.py\"))'",
        "python3 -c 'from pathlib import Path; print(Path(\"README.md\").read_text()[:100])'",
        "python3 -c 'import sys; print(f\"{sys.version_info.major}.{sys.version_info.minor}\")'",
        "python3 -c 'import sys; sys.stdout.write(\"ok\\n\")'",
        "echo '{\"a\": 1}' | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"a\"])'",
        "node -e 'console.log(process.version)'",
        "node -p 'require(\"./package.json\").version'",
        "node -e \"console.log(JSON.stringify(require('./tsconfig.json').compilerOptions, null, 2))\"",
        "node -e 'const fs=require(\"fs\"); console.log(fs.readFileSync(\"a.txt\",\"utf8\").split(\"\\n\").length)'",
        "node -pe 'process.arch'",
        "node -e \"console.log(require('os').cpus().length)\"",
        "nodejs -e 'console.log([1,2,3].map(x => x * 2).join(\",\"))'",
        "node -e 'const {readdirSync} = require(\"fs\"); console.log(readdirSync(\".\").length)'",
        "bun -e 'console.log(Bun.version)'",
        "deno eval 'console.log(Deno.version)'",
        "perl -ne 'print if /x/' file.txt",
        "perl -lane 'print $F[0]' data.txt",
        "perl -pe 's/foo/bar/g' in.txt",
        "perl -e 'print \"hi\\n\"'",
        "perl -le 'print for 1..3'",
        "perl -ne 'print \"$1\\n\" if /version: (\\S+)/' Cargo.toml",
        "perl -pi -e 's/a/b/' src/x.txt",
        "perl -MJSON::PP -e 'print decode_json(<STDIN>)->{a}' < a.json",
        "ruby -e 'puts 1'",
        "ruby -e 'puts RUBY_VERSION'",
        "ruby -rjson -e 'puts JSON.parse(STDIN.read)[\"a\"]' < a.json",
        "ruby -ne 'puts $_ if $_ =~ /x/' f.txt",
        "ruby -e 'puts File.read(\"Gemfile\").lines.count'",
        "php -r 'echo PHP_VERSION;'",
        "php -r 'echo json_encode([\"a\" => 1]);'",
        "php -r 'var_dump(extension_loaded(\"curl\"));'",
        "lua -e 'print(1+1)'",
        "Rscript -e 'print(sessionInfo())'",
        "Rscript -e 'cat(R.version.string)'",
    };
    // No row stops the loop, so one run lists every one-liner that wrongly asks.
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // Compared with an empty list instead of testing empty(), so that a failure prints the
        // reasons that were given.
        EXPECT_EQ(reasons_of(command), Reasons{});
    }
}

// The reason names the construct after aliases are followed: "from os import rename; rename(…)"
// and "import os as o; o.chmod(…)" give os.rename and os.chmod. Where the module is used as a
// plain value or indexed by a string, the name stops at the module: "m = os; m.remove(…)" gives
// os, and require("fs")["writeFileSync"] gives fs.
TEST(InlineCodeTest, CodeThatWritesRenamesDeletesRunsOrConnectsAsks)
{
    // Has no category field, since the loop below checks one fixed category for the reasons that
    // share an opening text.
    struct Row {
        std::string command;
        // Every row expects exactly one reason. Writing to /etc/x from code is reported through
        // the construct open alone, without a second reason for the path outside the project.
        Reasons reasons;
    };
    // Code is expected to be found wherever the interpreter takes it from: after bundled flags
    // (-Sc, -pe), in the text echo pipes into python3, and in perl's -M option, where
    // '-Mstrict;unlink("x")' asks although the -e code is just 1. Some names are shared: php's
    // fopen is reported as open, and a pipe sign at either end of the name given to open, "ls|" or
    // "|id", is reported as |. The e flag of perl's s/// asks even for the replacement y, because
    // the flag makes perl run the replacement as code.
    const std::vector<Row> rows = {
        {"python3 -c \"open('/etc/x','w').write('x')\"", {changes("open")}},
        {"python3 -c \"open('out.txt','a').write('x')\"", {changes("open")}},
        {"python3 -c 'open(\"x\", mode=\"w\")'", {changes("open")}},
        {"python3 -c 'f = open; f(\"x\", \"w\")'", {changes("open")}},
        {"python3 -c 'import io; io.open(\"x\", \"wb\").write(b\"y\")'", {changes("open")}},
        {"python3 -c 'import os; os.rename(\"a\",\"b\")'", {changes("os.rename")}},
        {"python3 -c 'import shutil; shutil.copy(\"a\",\"/etc/b\")'", {changes("shutil.copy")}},
        {"python3 -c 'from os import rename; rename(\"a\",\"b\")'", {changes("os.rename")}},
        {"python3 -c 'from pathlib import Path; Path(\"x\").write_text(\"y\")'", {changes("write_text")}},
        {"python3 -c 'import os; os.makedirs(\"/etc/x\")'", {changes("os.makedirs")}},
        {"python3 -c 'import os as o; o.chmod(\"x\", 0o777)'", {changes("os.chmod")}},
        {"python3 -c 'import os; m = os; m.remove(\"x\")'", {changes("os")}},
        {"python3 -c \"exec('print(1)')\"", {changes("exec")}},
        {"python3 -c \"import urllib.request; urllib.request.urlopen('http://x.io')\"", {changes("urllib.request")}},
        {"python3 -c \"import json; json.dump({}, open('x.json','w'))\"", {changes("open")}},
        {"python3 -c 'import os; os.remove(\"x\")'", {"скрипт удаляет файлы"}},
        {"python3 -c \"__import__('os').system('id')\"", {"скрипт запускает другие команды"}},
        {"python3 -Sc 'import os; os.rename(\"a\",\"b\")'", {changes("os.rename")}},
        {"echo \"open('/etc/x','w').write('x')\" | python3", {changes("open")}},
        {"node -e 'require(\"fs\").writeFileSync(\"/etc/x\",\"y\")'", {changes("fs.writeFileSync")}},
        {"node -e 'const fs = require(\"fs\"); fs.renameSync(\"a\",\"b\")'", {changes("fs.renameSync")}},
        {"node -e 'fetch(\"http://x.io\",{method:\"PUT\",body:\"a\"})'", {changes("fetch")}},
        {"node -e 'require(\"net\").connect(80,\"x.io\")'", {changes("net.connect")}},
        {"node -e 'process.kill(1)'", {changes("process.kill")}},
        {"node -pe 'eval(\"1\")'", {changes("eval")}},
        {"node -e 'require(\"fs\")[\"writeFileSync\"](\"x\",\"y\")'", {changes("fs")}},
        {"node -e 'const w = require(\"fs\").writeFileSync; w(\"x\",\"y\")'", {changes("fs.writeFileSync")}},
        {"node -e 'globalThis.require(\"fs\").writeFileSync(\"x\",\"y\")'", {changes("globalThis")}},
        {"node -e 'import(\"fs\").then(m => m.writeFileSync(\"x\",\"y\"))'", {changes("import")}},
        {"python3 -c 'import pathlib; p = pathlib.Path(\"x\"); p.touch()'", {changes("touch")}},
        {"python3 -c 'x = __builtins__; x.open(\"f\",\"w\")'", {changes("__builtins__")}},
        {"ruby -e 'File.open(\"x\", \"w\") { |f| f.puts 1 }'", {changes("open")}},
        {"ruby -e 'Dir.mkdir(\"x\")'", {changes("Dir.mkdir")}},
        {"php -r '$f = fopen(\"x\",\"w\");'", {changes("open")}},
        {"node -e 'require(\"child_process\").execSync(\"id\")'", {"скрипт запускает другие команды"}},
        {"bun -e 'Bun.write(\"x\",\"y\")'", {changes("Bun.write")}},
        {"deno eval 'Deno.writeTextFileSync(\"x\",\"y\")'", {changes("Deno.writeTextFileSync")}},
        {"perl -e 'unlink \"x\"'", {changes("unlink")}},
        {"perl -e 'open(F, \">x\"); print F 1'", {changes("open")}},
        {"perl -e 'open(my $f, \">\", \"x\")'", {changes("open")}},
        {"perl -e 'rename \"a\",\"b\"'", {changes("rename")}},
        {"perl -ne 'system(\"id\")' f", {"скрипт запускает другие команды"}},
        {"perl -e '`id`'", {changes("`…`")}},
        {"perl -pe 's/x/`id`/e' f", {changes("s///e")}},
        {"perl -pe 's/x/y/e' f", {changes("s///e")}},
        {"perl -e 'open(F, \"ls|\")'", {changes("|")}},
        {"perl '-Mstrict;unlink(\"x\")' -e 1", {changes("unlink")}},
        {"ruby -e 'File.write(\"/etc/x\",\"y\")'", {changes("File.write")}},
        {"ruby -ne 'File.delete(\"x\")' f", {"скрипт удаляет файлы"}},
        {"ruby -e 'system(\"id\")'", {"скрипт запускает другие команды"}},
        {"ruby -e 'puts %x(id)'", {changes("%x")}},
        {"ruby -e 'open(\"|id\").read'", {changes("|")}},
        {"php -r 'file_put_contents(\"/etc/x\",\"y\");'", {changes("file_put_contents")}},
        {"php -r 'unlink(\"x\");'", {changes("unlink")}},
        {"php -r 'echo file_get_contents(\"http://x.io\");'", {changes("http://x.io")}},
        {"lua -e 'io.open(\"x\",\"w\"):write(\"y\")'", {changes("open")}},
        {"lua -e 'os.execute(\"id\")'", {"скрипт запускает другие команды"}},
        {"lua -e 'io.popen(\"id\")'", {changes("io.popen")}},
        {"Rscript -e 'writeLines(\"x\", \"/etc/x\")'", {changes("writeLines")}},
        {"Rscript -e 'system(\"id\")'", {"скрипт запускает другие команды"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        // Kept in a variable because both the list and its first entry are checked, from a single
        // analysis.
        const Reasons reasons = reasons_of(row.command);
        EXPECT_EQ(reasons, row.reasons);
        // The empty test comes first, as front() needs an element. The opening text then picks the
        // reasons that belong to one category; a reason such as "скрипт удаляет файлы" begins
        // differently, so it is compared as text only and its category is not looked at here.
        if (!reasons.empty() && reasons.front().starts_with("скрипт может")) {
            EXPECT_EQ(reason_category(reasons.front()), "непроверяемые скрипты");
        }
    }
}

// perl -i edits its files in place, as sed -i does: inside the project it passes, outside it
// is a write there.
TEST(InlineCodeTest, PerlInPlaceEditsAreWritesOfTheirFiles)
{
    // The substitution s/a/b/ gives no reason of its own, so the result rests on the file operands
    // alone. The -i flag has to be seen bundled (-pi), with a backup suffix (-i.bak) and by
    // itself. "../other/x.txt" is outside by way of its leading "..", and the reason keeps that
    // relative spelling. The sed row holds both tools to the same expected reason.
    const std::vector<std::pair<std::string, Reasons>> rows = {
        {"perl -pi -e 's/a/b/' src/x.txt", {}},
        {"perl -i.bak -pe 's/a/b/' notes.txt", {}},
        {"perl -pi -e 's/a/b/' /etc/hosts", {outside_reason("/etc/hosts")}},
        {"perl -i -pe 's/a/b/' ../other/x.txt", {outside_reason("../other/x.txt")}},
        {"sed -i 's/a/b/' /etc/hosts", {outside_reason("/etc/hosts")}},
    };
    // The bindings are references into the table, so no row is copied.
    for (const auto& [command, reasons] : rows) {
        SCOPED_TRACE(command);
        // Compares the full list, so an in-place edit of /etc/hosts must give the outside reason
        // once and nothing else.
        EXPECT_EQ(reasons_of(command), reasons);
    }
}

}  // namespace
}  // namespace kavra::guard::inline_code_test
