// Options whose value names a file the command writes are writes to that file: outside the
// project, into a secrets file or into the repository's own folder they ask, as a
// redirection there would; inside the project they pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/guard/shell_script.hpp"
#include "classifier_fixture.hpp"

// A namespace of its own: test files are compiled together in batches.
namespace kavra::guard::output_files_test {
namespace {

using testing::git_files_reason;
using testing::outside_reason;
using testing::secrets_write_reason;

// The same file is given in each spelling the option allows: separate (-o /etc/x), attached
// (-o/etc/x), bundled (-ao) and long, with "=" or a space. The program must be recognised as a
// bare word, by its path, and behind command or env.
TEST(OutputFilesTest, TheTimeProgramsReportFileIsAWrite)
{
    // Values of options have to be skipped correctly to find what follows. In "-f %e -o/etc/x" the
    // format %e must not be taken for the timed command, or the -o after it would be missed; in
    // "-v -o t.txt rm -rf build" t.txt belongs to -o, so the command begins at rm and gives the
    // deletion reason.
    testing::expect_command_rows({
        {"time -o /etc/x ls", {outside_reason("/etc/x")}},
        {"/usr/bin/time -o /etc/x ls", {outside_reason("/etc/x")}},
        {"command time --output=/etc/x ls", {outside_reason("/etc/x")}},
        {"env time --output /etc/x make", {outside_reason("/etc/x")}},
        {"/usr/bin/time -ao /etc/x ls", {outside_reason("/etc/x")}},
        {"/usr/bin/time -f %e -o/etc/x ls", {outside_reason("/etc/x")}},
        {"/usr/bin/time -o .env make", {secrets_write_reason(".env")}},
        {"/usr/bin/time -o .git/hooks/pre-commit make", {git_files_reason(".git/hooks/pre-commit")}},
        // The command it times is examined as any command.
        {"/usr/bin/time rm -rf build", {"удаление файлов"}},
        {"/usr/bin/time -v -o t.txt rm -rf build", {"удаление файлов"}},
    });
}

// Which option names an output depends on the program: -o is the result for gcc but the log for
// wget, whose document goes to -O, and curl also writes through -c, -D, --trace-ascii and
// --stderr. Names with a version, such as clang++-14, count as the program itself.
TEST(OutputFilesTest, OutputOptionsOfBuildersDownloadersAndDumpersAreWrites)
{
    // The target picks the reason, and each row expects just one. "~/.ssh/x" gives the secrets
    // reason without an additional one for lying outside the project, and "id_rsa" gives it even
    // in the current folder. Paths are reported as written in the command.
    testing::expect_command_rows({
        {"gcc -o /etc/x main.c", {outside_reason("/etc/x")}},
        {"cc -o/etc/x main.c", {outside_reason("/etc/x")}},
        {"clang++-14 -std=c++20 main.cpp -o /usr/local/bin/x", {outside_reason("/usr/local/bin/x")}},
        {"g++ --output=/etc/x main.cpp", {outside_reason("/etc/x")}},
        {"gcc -c x.c -MF /etc/x.d", {outside_reason("/etc/x.d")}},
        {"ld -o /etc/x a.o", {outside_reason("/etc/x")}},
        {"as -o .git/objects/x.o a.s", {git_files_reason(".git/objects/x.o")}},
        {"rustc main.rs -o /etc/x", {outside_reason("/etc/x")}},
        {"go build -o /usr/local/bin/x .", {outside_reason("/usr/local/bin/x")}},
        {"go test -coverprofile=/etc/c.out ./...", {outside_reason("/etc/c.out")}},
        {"wget -o /etc/wget.log https://x.org", {outside_reason("/etc/wget.log")}},
        {"wget --append-output=/etc/wget.log https://x.org", {outside_reason("/etc/wget.log")}},
        {"wget -O .env https://x.org/env", {secrets_write_reason(".env")}},
        {"wget -qO /etc/x https://x.org", {outside_reason("/etc/x")}},
        {"curl -c /etc/cookies https://x.org", {outside_reason("/etc/cookies")}},
        {"curl -sD ~/.ssh/x https://x.org", {secrets_write_reason("~/.ssh/x")}},
        {"curl --trace-ascii /etc/t https://x.org", {outside_reason("/etc/t")}},
        {"curl --stderr /etc/err https://x.org", {outside_reason("/etc/err")}},
        {"curl -o .git/config https://x.org", {git_files_reason(".git/config")}},
        {"curl -o id_rsa https://x.org/key", {secrets_write_reason("id_rsa")}},
        {"pg_dump -f /etc/db.sql app", {outside_reason("/etc/db.sql")}},
        {"pg_dump --file=.env app", {secrets_write_reason(".env")}},
        {"mysqldump --result-file=/etc/d.sql app", {outside_reason("/etc/d.sql")}},
        {"tsc --outDir /etc/out", {outside_reason("/etc/out")}},
        {"esbuild app.ts --bundle --outfile=/etc/app.js", {outside_reason("/etc/app.js")}},
        {"pytest --junitxml=/etc/r.xml", {outside_reason("/etc/r.xml")}},
        {"pytest --basetemp=/etc/pt", {outside_reason("/etc/pt")}},
        {"strace -o .env ls", {secrets_write_reason(".env")}},
        {"7z x a.7z -o/etc/x", {outside_reason("/etc/x")}},
    });
}

// Guards against reading too much into similar options. -O2 is not -o, and -fno-omit-frame-pointer
// and -Wno-unused only contain the letter. -I /usr/include/boost and curl's -b name places that
// are read.
TEST(OutputFilesTest, OutputsInsideTheProjectAndInTemporaryFoldersPass)
{
    // A dash as the value means standard output, so "wget -qO-" and "curl -D -" write no file.
    // /tmp lies outside the project, yet a report there passes. In "7z x a.7z -oout" the folder is
    // out, attached to the option.
    testing::expect_command_rows({
        {"time make", {}},
        {"time -p make", {}},
        {"/usr/bin/time -v make", {}},
        {"/usr/bin/time -o build/time.txt make", {}},
        {"/usr/bin/time -o /tmp/t.txt make", {}},
        {"gcc -O2 -Wall -o build/app main.c", {}},
        {"gcc -fno-omit-frame-pointer -Wno-unused -o app x.c", {}},
        {"gcc -c x.c -MF build/x.d -MT build/x.o", {}},
        {"clang++ -std=c++20 -Iinclude -I /usr/include/boost -o build/a a.cpp", {}},
        {"g++-12 -o out x.cpp", {}},
        {"cc main.c", {}},
        {"go build -o bin/app ./cmd/app", {}},
        {"go test -coverprofile=cover.out ./...", {}},
        {"go vet ./...", {}},
        {"wget -qO- https://x.org", {}},
        {"wget -O page.html https://x.org", {}},
        {"wget -P downloads https://x.org/a.zip", {}},
        {"curl -sSL -o out.json https://x.org", {}},
        {"curl -D - https://x.org", {}},
        {"curl -c cookies.txt -b cookies.txt https://x.org", {}},
        {"pg_dump -f dump.sql app", {}},
        {"mysqldump app", {}},
        {"tsc --outDir dist", {}},
        {"tsc -p tsconfig.json", {}},
        {"esbuild src/app.ts --bundle --outfile=dist/app.js", {}},
        {"pytest --junitxml=reports/junit.xml -k smoke", {}},
        {"rustc -o target/x main.rs", {}},
        {"7z x a.7z -oout", {}},
    });
}

}  // namespace
}  // namespace kavra::guard::output_files_test
