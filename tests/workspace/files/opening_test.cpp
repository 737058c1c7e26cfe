/*
 * Checks where a link or an open command ends up: in the pane, with the desktop's opener, in a
 * file manager, or in an editor started as its own process. The tests write real files under a
 * temporary project, send commands through a fake desktop, and compare the JSON or the error text
 * that comes back. They then read which addresses and reveals the fake opener recorded, in order,
 * so a command that went the wrong way shows up there too. Editors are shell scripts put in front
 * of the system folders on PATH. The last fixture does without the fake desktop and pins which
 * error comes first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "files_fixture.hpp"
#include "support/fake_desktop.hpp"
#include "support/scoped_env.hpp"
#include "workspace/files/link_opening.hpp"

namespace kavra::test {
namespace {

namespace fs = std::filesystem;
using workspace::files::parse_line_anchor;

TEST(LineAnchors, ReadTheFirstNumber)
{
    EXPECT_EQ(parse_line_anchor("L10"), 10u);
    EXPECT_EQ(parse_line_anchor("L10-20"), 10u);
    // The letter before the number may be in either case, and the next row has no letter at all.
    EXPECT_EQ(parse_line_anchor("l7"), 7u);
    EXPECT_EQ(parse_line_anchor("10:5"), 10u);
    // Zero is refused here, as is an anchor with no digits.
    EXPECT_EQ(parse_line_anchor("L0"), std::nullopt);
    EXPECT_EQ(parse_line_anchor("Lx"), std::nullopt);
    EXPECT_EQ(parse_line_anchor(""), std::nullopt);
    // 4294967296 is 2^32, one more than a 32-bit line number can hold; it must be refused, not
    // wrapped round to 0.
    EXPECT_EQ(parse_line_anchor("L4294967296"), std::nullopt);
}

class Opening : public ::testing::Test {
protected:
    // The fake folder stands first, so a script there is found before a program of the same name
    // in the system folders. Those two stay on PATH because the fake editors themselves call mv
    // and readlink.
    Opening()
        : path_env_("PATH", (bin_.path().string() + ":/usr/bin:/bin"))
    {
    }

    // Parent folders are made on the way, so "src/main.rs" works in an empty project. The full
    // path is returned, ready to compare with an answer.
    fs::path put(const std::string& relative, const std::string& bytes = "text\n")
    {
        auto path = project_.path() / relative;
        fs::create_directories(path.parent_path());
        write_file(path, bytes);
        return path;
    }
    // A fake editor that writes its pid and its arguments (one a line) to files of its name.
    void fake_editor(const std::string& name)
    {
        auto script = bin_.path() / name;
        // The order of the three steps matters to a test that polls. The pid is written first, the
        // arguments go to a temporary name, and mv renames that file within the same folder, which
        // happens in one step. So once the .args file exists it is complete, and the .pid file is
        // complete as well.
        write_file(script, "#!/bin/sh\necho $$ > '" + (bin_.path() / (name + ".pid")).string() + "'\nprintf '%s\\n' \"$@\" > '"
                               + (bin_.path() / (name + ".args.tmp")).string() + "'\nmv '"
                               + (bin_.path() / (name + ".args.tmp")).string() + "' '"
                               + (bin_.path() / (name + ".args")).string() + "'\n");
        // Without the execute bit the script could not be started as a program.
        fs::permissions(script, fs::perms::owner_all);
    }
    // The folder is passed as Json rather than as a string so that a test can send null, for a
    // chat that has no project folder.
    FakeDesktop::Answer link(const std::string& href, Json cwd)
    {
        return desktop_.invoke("open_link", {{"href", href}, {"cwd", std::move(cwd)}});
    }
    std::string cwd() const { return project_.path().string(); }

    // Members are built in the order they are declared, and the constructor reads bin_ to set
    // PATH, so bin_ must stay above path_env_. The desktop comes last: it starts with PATH already
    // changed and is destroyed before the folders are.
    TempDir bin_;
    TempDir project_;
    ScopedEnv path_env_;
    FakeDesktop desktop_{FakeDesktop::without_reveal()};
};

TEST_F(Opening, LinksToTextGoToThePaneWithTheirLine)
{
    put("src/main.rs");
    auto answer = link("src/main.rs#L42", cwd());
    ASSERT_TRUE(answer.text) << answer.error.value_or("");
    // The answer is compared as text, which fixes the order of the keys as well as their values.
    // Dumping the path through Json gives it the same quoting as in the answer.
    EXPECT_EQ(*answer.text, "{\"path\":" + Json(cwd() + "/src/main.rs").dump() + ",\"line\":42,\"action\":\"pane\"}");

    struct Row {
        const char* href;
        std::optional<std::uint32_t> line;
    };
    const Row rows[] = {{"src/main.rs:42:7", 42}, {"src/main.rs:0:7", 1}, {"./src/main.rs:9", 9}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.href);
        auto found = link(row.href, cwd());
        ASSERT_TRUE(found.result) << found.error.value_or("");
        EXPECT_EQ(found.result->at("path"), cwd() + "/src/main.rs");
        // The line is read without a check, so a new row here must give one.
        EXPECT_EQ(found.result->at("line"), Json(*row.line));
    }
    // With a single ":0" the suffix is not taken for a line. It stays part of the name, and the
    // error shows the name with it.
    EXPECT_EQ(link("src/main.rs:0", cwd()).error, "файла нет: " + cwd() + "/src/main.rs:0");
    // Links that go to the pane must leave the opener untouched.
    EXPECT_TRUE(desktop_.opener->uris().empty());
    EXPECT_TRUE(desktop_.opener->reveals().empty());
}

TEST_F(Opening, RefusedAndUnresolvableLinks)
{
    EXPECT_EQ(link("https://x", cwd()).error, "эту ссылку приложение не открывает");
    // The scheme is compared without regard to case.
    EXPECT_EQ(link("HTTPS://x", cwd()).error, "эту ссылку приложение не открывает");
    // The missing folder is reported before the scheme is looked at: the same address with a
    // folder gets the other error two lines above.
    EXPECT_EQ(link("https://x", nullptr).error, "у этого чата нет папки проекта — не знаю, от какой папки этот путь");
    // A folder of blanks counts as no folder.
    EXPECT_EQ(link("notes.md", "  ").error, "у этого чата нет папки проекта — не знаю, от какой папки этот путь");
    // Nothing is left of this link once its fragment is taken off, so there is no file to look
    // for.
    EXPECT_EQ(link("#top", cwd()).error, "эту ссылку приложение не открывает");
}

TEST_F(Opening, AngleBracketsPercentEncodingAndFileUrls)
{
    auto notes = put("notes.md");
    EXPECT_EQ(link("<./notes.md>", cwd()).result->at("path"), notes.string());
    auto cyrillic = put("п.md");
    // %D0%BF are the two UTF-8 bytes of "п"; they have to be decoded before the file is looked up.
    EXPECT_EQ(link("%D0%BF.md", cwd()).result->at("path"), cyrillic.string());
    // A file address carries a whole path, so it resolves even with a null folder, and its "#L3"
    // is still read as a line.
    auto by_url = link("file://" + notes.string() + "#L3", nullptr);
    ASSERT_TRUE(by_url.result) << by_url.error.value_or("");
    EXPECT_EQ(by_url.result->at("path"), notes.string());
    EXPECT_EQ(by_url.result->at("line"), 3);
    // "\" is an ordinary character of a name, not a separator.
    EXPECT_EQ(link(".\\notes.md", cwd()).error, "файла нет: " + cwd() + "/.\\notes.md");
}

TEST_F(Opening, BinaryProgramsAreRevealedAndTextScriptsGoToThePane)
{
    struct Row {
        const char* name;
        std::string bytes;
        bool executable;  // as every file is on a FAT or NTFS mount
        const char* action;
    };
    // The pairs show that the execute bit alone does not decide: setup.exe is revealed without it,
    // and "start" goes to the pane with it. Byte strings with a NUL inside are given their length,
    // since they would otherwise end at the first NUL. Some literals are split, as in "\x7f"
    // "ELF", because a hex escape would swallow the following letter E as another digit.
    const Row rows[] = {
        {"setup.exe", std::string("MZ\x90\0\x03", 5), false, "revealed"},
        {"tool", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 11), true, "revealed"},
        {"blob", std::string("\0\x01\x02\x03" "data", 8), true, "revealed"},
        {"run-me", "echo hi\n", true, "pane"},
        {"start", "#!/bin/sh\necho hi\n", true, "pane"},
        {"deploy.sh", "#!/bin/bash\nmake\n", false, "pane"},
        {"notes.md", "# Заметки\n", true, "pane"},
        {"report.docx", "PK", true, "opened"},
        {"archive.zip", std::string("PK\x03\x04\0\0", 6), false, "opened"},
    };
    // Filled in row order, as the opener records its calls, so the two can be compared whole at
    // the end.
    std::vector<std::string> revealed;
    std::vector<std::string> opened;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = put(row.name, row.bytes);
        if (row.executable)
            fs::permissions(path, fs::perms::all);
        // The line is kept in the answer whichever action is chosen, even for a file that the pane
        // does not show.
        auto answer = link(std::string(row.name) + "#L2", cwd());
        ASSERT_TRUE(answer.text) << answer.error.value_or("");
        EXPECT_EQ(answer.result->at("action"), std::string(row.action));
        EXPECT_EQ(answer.result->at("line"), 2);
        if (std::string_view(row.action) == "revealed")
            revealed.push_back(path.string());
        else if (std::string_view(row.action) == "opened")
            opened.push_back("file://" + path.string());
    }
    auto fifo = project_.path() / "pipe";
    // A blocking open of a FIFO that has no writer waits for one, so judging this entry by reading
    // its bytes would hang the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(link("pipe", cwd()).result->at("action"), "revealed");
    revealed.push_back(fifo.string());
    // Both lists are compared exactly: a row meant for the pane that reached the opener would add
    // an entry and fail.
    EXPECT_EQ(desktop_.opener->reveals(), revealed);
    EXPECT_EQ(desktop_.opener->uris(), opened);
}

TEST_F(Opening, DocumentsBigFilesAndFoldersAreOpened)
{
    struct Row {
        fs::path path;
        const char* action;
    };
    fs::create_directories(project_.path() / "docs dir");
    // The two text files differ in size: 10 KiB goes to the pane and 300 KiB to the desktop. The
    // picture shows that not being text is no reason by itself to leave the pane.
    const Row rows[] = {
        {put("report.docx", "PK"), "opened"},
        {put("big.log", std::string(300 * 1024, 'l')), "opened"},
        {put("small.txt", std::string(10 * 1024, 's')), "pane"},
        {project_.path() / "docs dir", "opened"},
        {put("pic.png", "png"), "pane"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        // Here the link is a full path with its space left as it is, so "docs dir" must resolve
        // without percent-encoding.
        auto answer = link(row.path.string(), cwd());
        ASSERT_TRUE(answer.result) << answer.error.value_or("");
        EXPECT_EQ(answer.result->at("action"), std::string(row.action));
    }
    auto uris = desktop_.opener->uris();
    // Three rows expect "opened": the document, the big log and the folder. The count is asserted
    // first because the lines below index into the list.
    ASSERT_EQ(uris.size(), 3u);
    EXPECT_EQ(uris[0], "file://" + (project_.path() / "report.docx").string());
    // The folder came to the opener last, and its space is encoded in the address although it was
    // plain in the link.
    EXPECT_EQ(uris[2], "file://" + project_.path().string() + "/docs%20dir");
}

TEST_F(Opening, RemoteProjectsResolveWithoutTouchingFiles)
{
    auto answer = link("./a/b.rs#L3", "ssh://h/srv/app/");
    ASSERT_TRUE(answer.text) << answer.error.value_or("");
    // "./a/b.rs" is joined to the folder with neither the "./" nor a second slash. The line is
    // null although the link says "#L3".
    EXPECT_EQ(*answer.text, "{\"path\":\"ssh://h/srv/app/a/b.rs\",\"line\":null,\"action\":\"pane\"}");
    // A path from the server's root is not joined to the project folder but refused, with advice
    // on where to open the file.
    EXPECT_EQ(link("/etc/x", "ssh://h/srv/app/").error,
              "файл на сервере — откройте его в панели «Файлы» или в терминале проекта");
}

TEST_F(Opening, OpenInRemoteEditorsBuildTheirUrls)
{
    // Each kind of remote folder has its own refusal. For a container even VS Code is refused,
    // with a hint about the command to use there.
    EXPECT_EQ(desktop_.invoke("open_in", {{"editor", "zed"}, {"path", "ssh://h/x"}}).error,
              "папку на сервере открывают VS Code, Cursor и Windsurf (с Remote-SSH); остальные — нет");
    EXPECT_EQ(desktop_.invoke("open_in", {{"editor", "vscode"}, {"path", "docker://web/app"}}).error,
              "контейнер Docker откройте в VS Code командой «Dev Containers: Attach to Running Container»");
    EXPECT_EQ(desktop_.invoke("open_in", {{"editor", "sublime"}, {"path", "wsl://Ubuntu/home/u"}}).error,
              "папку в WSL открывают VS Code, Cursor и Windsurf (с Remote-WSL); остальные — нет");
    // No fake editor is made in this test: a remote folder is handed to the desktop as an address,
    // so no editor program is needed on PATH.
    EXPECT_TRUE(desktop_.invoke("open_in", {{"editor", "cursor"}, {"path", "wsl://Ubuntu/home/u/app"}}).result);
    EXPECT_TRUE(desktop_.invoke("open_in", {{"editor", "vscode"}, {"path", "ssh://deploy@build:2222/srv"}}).result);
    // The ssh address keeps the user and the host but loses the port 2222; the WSL one puts the
    // distribution's name after "wsl+".
    EXPECT_EQ(desktop_.opener->uris(), (std::vector<std::string>{"cursor://vscode-remote/wsl+Ubuntu/home/u/app",
                                                                 "vscode://vscode-remote/ssh-remote+deploy@build/srv"}));
}

TEST_F(Opening, OpenInStartsTheLocalEditorAndReapsIt)
{
    EXPECT_EQ(desktop_.invoke("open_in", {{"editor", "sublime"}, {"path", cwd()}}).error, "этот редактор не найден");
    // The editor with the id "vscode" is looked up as a program named "code".
    fake_editor("code");
    auto missing = cwd() + "/missing";
    EXPECT_EQ(desktop_.invoke("open_in", {{"editor", "vscode"}, {"path", missing}}).error, missing + " не найден");

    // A name starting with a dash would be taken for an option if it were passed on as it is. The
    // test sends it relative and expects the editor to get the full path.
    auto file = put("-dash.txt");
    const fs::path old_cwd = fs::current_path();
    // The current folder belongs to the whole process, so it is put back right after the call,
    // before an assertion can leave the test.
    fs::current_path(project_.path());
    auto answer = desktop_.invoke("open_in", {{"editor", "vscode"}, {"path", "-dash.txt"}});
    fs::current_path(old_cwd);
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    const auto args = bin_.path() / "code.args";
    std::string pid_text;
    // Waits up to about ten seconds, 1000 rounds of 10 ms. The pid is read only once the arguments
    // file exists, because the script writes the pid before it.
    for (int round = 0; round < 1000 && pid_text.empty(); ++round) {
        if (fs::exists(args))
            pid_text = read_file(bin_.path() / "code.pid");
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The script prints one argument a line, so this also shows that the path was the only
    // argument.
    EXPECT_EQ(read_file(args), file.string() + "\n");
    ASSERT_FALSE(pid_text.empty());
    // Reaped: the process entry is gone, not left as a zombie.
    const fs::path entry = "/proc/" + pid_text.substr(0, pid_text.find('\n'));
    bool gone = false;
    // A finished child keeps its /proc entry until its parent waits for it, so the entry
    // disappears only if the program collects the editor.
    for (int round = 0; round < 1000 && !gone; ++round) {
        gone = !fs::exists(entry);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST_F(Opening, TheEditorsStreamsAreTheNullDeviceNotPipesToUs)
{
    // An editor that names what its standard input, output and error are, then stays: a pipe to
    // this program would end it with SIGPIPE at its first write after the program exits.
    const auto streams = bin_.path() / "streams";
    auto script = bin_.path() / "code";
    // $$ remains the pid of the main shell inside $(...), so readlink looks at the streams the
    // editor was started with and not at the pipe of the substitution. The names are kept in a
    // variable first, because redirecting printf changes where output goes.
    write_file(script, "#!/bin/sh\nnamed=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\nprintf '%s\\n' \"$named\" > '"
                           + streams.string() + ".tmp'\nmv '" + streams.string() + ".tmp' '" + streams.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    auto file = put("a.txt");
    auto answer = desktop_.invoke("open_in", {{"editor", "vscode"}, {"path", file.string()}});
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    for (int round = 0; round < 1000 && !fs::exists(streams); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(streams), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(Opening, EditorsListHasTheInstalledOnesInOrder)
{
    // Made in the opposite order to the expected list, so the answer cannot simply follow the
    // order of creation. The id "zed" is found through a program named "zeditor".
    fake_editor("zeditor");
    fake_editor("code");
    auto answer = desktop_.invoke("editors_list");
    ASSERT_TRUE(answer.text) << answer.error.value_or("");
    EXPECT_EQ(*answer.text, "[{\"id\":\"vscode\",\"name\":\"VS Code\"},{\"id\":\"zed\",\"name\":\"Zed\"}]");
}

TEST_F(Opening, OpenAndRevealGoToTheDesktop)
{
    auto file = put("a b.txt");
    EXPECT_TRUE(desktop_.invoke("fs_open", {{"path", file.string()}}).result);
    EXPECT_TRUE(desktop_.invoke("fs_reveal", {{"path", file.string()}}).result);
    // The opener gets an address with the space encoded, while a reveal gets the plain path.
    EXPECT_EQ(desktop_.opener->uris(), std::vector<std::string>{"file://" + cwd() + "/a%20b.txt"});
    EXPECT_EQ(desktop_.opener->reveals(), std::vector<std::string>{file.string()});
    EXPECT_EQ(desktop_.invoke("fs_open", {{"path", "ssh://h/srv/a"}}).error,
              "файл на сервере — откройте его в терминале проекта");
    EXPECT_EQ(desktop_.invoke("fs_reveal", {{"path", "ssh://h/srv"}}).error,
              "папка на сервере — в файловом менеджере её не показать");
    // The opener's own words come back unchanged as the error of the command.
    desktop_.opener->refuse = "нет программы";
    EXPECT_EQ(desktop_.invoke("fs_open", {{"path", file.string()}}).error, "нет программы");
}

// A file manager or a launcher that takes its time holds a pool thread, never the window's: a
// command asked for meanwhile is answered at once, and the waiting one answers once the desktop
// does. Every command that reaches the desktop's opener goes this way.
TEST_F(Opening, ASlowDesktopLeavesTheWindowThreadFree)
{
    auto file = put("a.txt");
    auto program = put("setup.exe", std::string("MZ\x90\0\x03", 5));
    auto document = put("report.docx", "PK");
    struct Row {
        const char* name;
        std::string command;
        Json args;
    };
    const Row rows[] = {
        {"reveal", "fs_reveal", {{"path", file.string()}}},
        {"open", "fs_open", {{"path", file.string()}}},
        {"a link to a program is revealed", "open_link", {{"href", "setup.exe"}, {"cwd", cwd()}}},
        {"a link to a document is opened", "open_link", {{"href", "report.docx"}, {"cwd", cwd()}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // These belong to one round only, and the hooks below hold them by reference.
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        auto hold = [&] {
            std::unique_lock held(mutex);
            // Bounded, so the old way (the opener on this very thread) fails instead of hanging.
            changed.wait_for(held, std::chrono::seconds(5), [&] { return released; });
        };
        // Both hooks are set since a row reaches just one of them, depending on whether it reveals
        // or opens.
        desktop_.opener->before_reveal = hold;
        desktop_.opener->on_open = [&](const std::string&) { hold(); };
        // Starting does not wait for the answer, so the next command is sent while this one is
        // still held.
        auto waiting = desktop_.start(row.command, row.args);
        auto other = desktop_.invoke("app_info");
        EXPECT_TRUE(other.result) << other.error.value_or("");
        EXPECT_FALSE(waiting->answered());
        {
            // The flag is changed under the mutex so that the waiting thread cannot check it, miss
            // the change and then sleep through the notification.
            std::lock_guard held(mutex);
            released = true;
        }
        changed.notify_all();
        auto answered = desktop_.wait(waiting);
        EXPECT_TRUE(answered.result) << answered.error.value_or("");
        // Cleared before the round ends, as the hooks refer to variables that are about to go
        // away.
        desktop_.opener->before_reveal = nullptr;
        desktop_.opener->on_open = nullptr;
    }
    EXPECT_EQ(desktop_.opener->reveals(), (std::vector<std::string>{file.string(), program.string()}));
    EXPECT_EQ(desktop_.opener->uris().size(), 2u);
}

class OpeningWithoutDesktop : public FilesPanelTest {};

TEST_F(OpeningWithoutDesktop, NeedsTheOpener)
{
    auto file = put("a.txt");
    EXPECT_EQ(failure("fs_open", {{"path", file.string()}}), "нет программы для открытия адресов");
    // The missing file is reported before the missing opener. Once the file exists, the same link
    // gets as far as the opener and fails there.
    EXPECT_EQ(failure("open_link", {{"href", "x.docx"}, {"cwd", root().string()}}), "файла нет: " + root().string() + "/x.docx");
    put("x.docx", "PK");
    EXPECT_EQ(failure("open_link", {{"href", "x.docx"}, {"cwd", root().string()}}), "нет программы для открытия адресов");
}

}  // namespace
}  // namespace kavra::test
