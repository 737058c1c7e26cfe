/*
 * Pins down which project files a command line, or a program with its arguments, is found to
 * start, and how the digest over such files reacts to change. The two table tests pass each row
 * with the project folder to the function under test and compare the returned paths as
 * project-relative text. The digest test then edits files between calls. The same small project
 * folder is built anew for each test, so those edits do not reach the tables.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/started_files.hpp"
#include "support/temp_dir.hpp"

namespace kavra {
namespace {

namespace fs = std::filesystem;

class StartedFilesTest : public ::testing::Test {
protected:
    StartedFilesTest()
    {
        // These names exist so that a bare word can match a file. `node` and `npm` are there as
        // traps: `node ./mcp/index.js` must give only the script, although a file called `node`
        // lies in the project.
        for (const char* file : {"hook.py", "run.sh", "node", "npm"})
            test::write_file(project / file, "x");
        // A folder, so `npm test` and `ls test` show that a bare word naming a folder gives
        // nothing.
        fs::create_directories(project / "test");
    }

    std::vector<std::string> relative(const std::vector<fs::path>& files) const
    {
        // The order is kept and duplicates are not dropped, so the tables check both.
        // `lexically_relative` works on the path text alone, which lets files that do not exist be
        // compared.
        std::vector<std::string> out;
        for (const fs::path& file : files)
            out.push_back(file.lexically_relative(project.path()).generic_string());
        return out;
    }

    test::TempDir project;
};

TEST_F(StartedFilesTest, CommandLinesNameTheProjectFilesTheyRun)
{
    struct Row {
        std::string name;
        std::string line;
        std::vector<std::string> files;
    };
    // A word with a slash counts even when nothing exists there, as with tools/h.py; a bare word
    // counts only when the file exists, as hook.py does and nothing.py does not.
    const std::vector<Row> rows = {
        {"sh", "sh .kavra/check.sh", {".kavra/check.sh"}},
        {"bash with options", "bash -e scripts/lint.sh --fix", {"scripts/lint.sh"}},
        {"run directly", "./x.sh", {"x.sh"}},
        {"interpreter and a missing path", "python3 tools/h.py", {"tools/h.py"}},
        {"bare name of an existing file", "python3 hook.py", {"hook.py"}},
        {"bare name of a missing file", "python3 nothing.py", {}},
        {"node", "node ./mcp/index.js", {"mcp/index.js"}},
        {"bash -c", "bash -c \"./run.sh --fast\"", {"run.sh"}},
        {"sh -c nested", "sh -c 'bash -c \"./deep.sh\"'", {"deep.sh"}},
        {"project variable", "\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/fmt.sh", {".claude/hooks/fmt.sh"}},
        {"project variable in braces", "sh ${KAVRA_PROJECT_DIR}/a.sh", {"a.sh"}},
        {"operators", "cd sub && ./b.sh; ./c.sh | ./d.sh & (./e.sh)", {"b.sh", "c.sh", "d.sh", "e.sh"}},
        {"folded", "sh ./tools/../run.sh", {"run.sh"}},
        {"once each", "./run.sh && ./run.sh", {"run.sh"}},
        {"option value", "eslint --config=./lint/config.js", {"lint/config.js"}},
        {"assignment", "HOOK=./env.sh make", {"env.sh"}},
        {"input redirection", "sh < ./in.sh", {"in.sh"}},
        {"output redirection is output", "./r.sh > out/log.txt 2>&1 >> ./more.log", {"r.sh"}},
        {"here-document delimiter", "cat <<./EOF", {}},
        {"system programs", "/usr/bin/true; npm test; git status; node", {}},
        {"outside the project", "sh ../elsewhere.sh /etc/profile", {}},
        {"unknown expansions", "sh $HOME/x.sh $(pwd)/y.sh `pwd`/z.sh ./*.sh ~/w.sh", {}},
        {"addresses", "curl https://example.com/a.sh", {}},
        {"the project folder itself", "cd \"$KAVRA_PROJECT_DIR\"", {}},
        {"a comment", "true # ./not.sh", {}},
        {"a folder named bare", "ls test", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(relative(files_started_by_command_line(row.line, project.path())), row.files);
    }
}

TEST_F(StartedFilesTest, ProgramsAndArgumentsNameTheProjectFilesTheyRun)
{
    struct Row {
        std::string name;
        std::string program;
        std::vector<std::string> arguments;
        std::vector<std::string> files;
    };
    // The program itself counts only when it is written as a path inside the project. Arguments
    // follow the command line rules, including the script text after `-c`.
    const std::vector<Row> rows = {
        {"program with a path", "./tools/server.sh", {}, {"tools/server.sh"}},
        {"node and a script", "node", {"./mcp/index.js", "--port", "3"}, {"mcp/index.js"}},
        {"python and a bare script", "python3", {"hook.py"}, {"hook.py"}},
        {"absolute inside", (project / "bin/s").string(), {}, {"bin/s"}},
        {"bare program", "npx", {"-y", "server-everything"}, {}},
        {"bash -c", "bash", {"-c", "./run.sh stdio"}, {"run.sh"}},
        {"outside", "/usr/bin/node", {"/opt/x.js"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(relative(files_started_by_program(row.program, row.arguments, project.path())), row.files);
    }
}

TEST_F(StartedFilesTest, DigestFollowsTheBytesAndTheAbsenceOfEachFile)
{
    // later.sh does not exist yet, so the first digest covers one present and one absent file.
    const std::vector<fs::path> files = {project / "run.sh", project / "later.sh"};
    EXPECT_EQ(started_files_digest({}, project.path()), "");
    const std::string before = started_files_digest(files, project.path());
    EXPECT_EQ(before.size(), 64u);
    EXPECT_EQ(started_files_digest(files, project.path()), before);
    // The same folder written with a trailing separator gives the same digest.
    EXPECT_EQ(started_files_digest(files, project.path().string() + "/"), before);

    // The new file is empty, so only telling "absent" from "empty" can change the digest.
    test::write_file(project / "later.sh", "");
    const std::string created = started_files_digest(files, project.path());
    EXPECT_NE(created, before);
    // "y" is as long as the "x" it replaces, so the size alone could not reveal this change. The
    // comparison is with `created`, which leaves this edit as the only difference.
    test::write_file(project / "run.sh", "y");
    EXPECT_NE(started_files_digest(files, project.path()), created);
}

}  // namespace
}  // namespace kavra
