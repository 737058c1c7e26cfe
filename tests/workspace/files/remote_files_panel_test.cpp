#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "files_fixture.hpp"
#include "support/remote/odd_names.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "workspace/remote/remote_run.hpp"
#include "workspace/remote/remote_target.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::test {
namespace {

using workspace::RemoteKind;
using workspace::RemotePath;
using workspace::RemoteTarget;

// The blocking runner keeps the first tools stored in the process, and every in-process
// program stores the tools it finds at start-up; so when a suite that talks to the suite's
// sshd or its docker fake will run (the remote panel and runner suites, and the git suites of
// GitFixture, all named Git…), its tools are stored before any test does, whichever tests
// share the process.
class StoredSshdTools : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!will_run([](std::string_view suite) {
                return suite == "RemoteFilesPanel" || suite == "RemoteRun" || suite.starts_with("Git");
            }))
            return;
        std::string why;
        if (TestSshd* sshd = shared_sshd(why))
            workspace::store_remote_tools(sshd->tools());
    }

private:
    // Only a run that includes such a suite pays for starting the sshd.
    template<typename Wanted>
    static bool will_run(Wanted wanted)
    {
        const auto* tests = ::testing::UnitTest::GetInstance();
        for (int i = 0; i < tests->total_test_suite_count(); ++i) {
            const auto* found = tests->GetTestSuite(i);
            if (wanted(std::string_view(found->name())) && found->test_to_run_count() > 0)
                return true;
        }
        return false;
    }
};

const auto* const stored_sshd_tools = ::testing::AddGlobalTestEnvironment(new StoredSshdTools);

// The files panel on the suite's own sshd and on the docker fake's bare "mini" container
// (no git, no rg, a find without -printf); both reach this machine's files.
class RemoteFilesPanel : public FilesPanelTest {
protected:
    void SetUp() override
    {
        std::string why;
        sshd_ = shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
        ASSERT_NE(workspace::stored_remote_tools(), nullptr);
        ASSERT_EQ(workspace::stored_remote_tools()->config_file, sshd_->tools().config_file);
    }
    std::string over_ssh(const std::filesystem::path& path) const
    {
        return RemotePath{sshd_->target(), path.string()}.to_uri();
    }
    static std::string in_mini(const std::filesystem::path& path)
    {
        return RemotePath{RemoteTarget{RemoteKind::docker, "mini", std::nullopt, std::nullopt}, path.string()}.to_uri();
    }
    void make_fixture()
    {
        git_init(root());
        put(".gitignore", "build\n");
        folder("build");
        put(".env", "A=1\n");
        put(".DS_Store", "junk");
    }

    TestSshd* sshd_ = nullptr;
};

TEST_F(RemoteFilesPanel, ListingOverSshMarksWhatGitIgnores)
{
    make_fixture();
    auto entries = ok("fs_list", {{"path", over_ssh(root())}});
    EXPECT_EQ(listed(entries), (std::vector<std::string>{".git/!", "build/!", ".env", ".gitignore"}));
    EXPECT_EQ(entries[2].at("path"), over_ssh(root() / ".env"));
    EXPECT_EQ(entries[2].at("size"), 4);
    EXPECT_EQ(failure("fs_list", {{"path", over_ssh("/srv/nope")}}), "не удалось открыть папку /srv/nope на сервере");

    auto top = ok("fs_list", {{"path", over_ssh("/")}});
    ASSERT_FALSE(top.empty());
    for (const auto& entry : top)
        EXPECT_EQ(entry.at("path"), over_ssh("/" + entry.at("name").get<std::string>()));
}

// Names git would print quoted (letters outside ASCII, a newline) keep their marks and are found
// as they are, with git on the far side and with the bare find.
TEST_F(RemoteFilesPanel, NamesOutsideAsciiAndWithNewlinesListAndFindWhole)
{
    git_init(root());
    put(".gitignore", "*.log\n");
    put("данные ü.txt", "1\n");
    put("данные ü.log", "2\n");
    put("new\nline.txt", "3\n");
    put("new\nline.log", "4\n");
    auto entries = ok("fs_list", {{"path", over_ssh(root())}});
    EXPECT_EQ(listed(entries), (std::vector<std::string>{".git/!", ".gitignore", "new\nline.log!", "new\nline.txt",
                                                         "данные ü.log!", "данные ü.txt"}));
    for (const std::string& where : {over_ssh(root()), in_mini(root())}) {
        SCOPED_TRACE(where);
        EXPECT_EQ(ok("fs_find", {{"root", where}, {"query", "данные Ü"}}).get<std::vector<std::string>>(),
                  (where == in_mini(root()) ? std::vector<std::string>{"данные ü.log", "данные ü.txt"}
                                            : std::vector<std::string>{"данные ü.txt"}));
        EXPECT_EQ(ok("fs_find", {{"root", where}, {"query", "line.txt"}}).get<std::vector<std::string>>(),
                  std::vector<std::string>{"new\nline.txt"});
    }
}

TEST_F(RemoteFilesPanel, ListingInBareContainerUsesTheShellLoop)
{
    make_fixture();
    put("data.bin", "12345");
    auto entries = ok("fs_list", {{"path", in_mini(root())}});
    // No git there: only ".git" is marked.
    EXPECT_EQ(listed(entries), (std::vector<std::string>{".git/!", "build/", ".env", ".gitignore", "data.bin"}));
    EXPECT_EQ(entries[4].at("size"), 5);
}

TEST_F(RemoteFilesPanel, SearchGivesTheSameFilesAndHitsEverywhere)
{
    // A repository that leaves node_modules out, with no hidden files: the local walk, git
    // ls-files and the bare find then agree.
    git_init(root());
    put(".gitignore", "node_modules/\n");
    put("src/main.rs", "fn main() {\n    println!(\"Needle\");\n}\n");
    put("main.rs", "needle\n");
    put("lib/domain/x.rs", "none\n");
    put("node_modules/dep/main.js", "needle\n");
    const std::vector<std::string> files = {"main.rs", "src/main.rs", "lib/domain/x.rs"};
    const Json hits = Json::parse(R"([{"path":"main.rs","line":1,"text":"needle"},
                                      {"path":"src/main.rs","line":2,"text":"println!(\"Needle\");"}])");
    auto sorted_hits = [](Json list) {
        std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
        return list;
    };
    for (const std::string& where : {root().string(), over_ssh(root()), in_mini(root())}) {
        SCOPED_TRACE(where);
        EXPECT_EQ(ok("fs_find", {{"root", where}, {"query", "main"}}).get<std::vector<std::string>>(),
                  files);
        EXPECT_EQ(sorted_hits(ok("fs_grep", {{"root", where}, {"query", "needle"}})), hits);
    }
    for (const std::string& where : {over_ssh("/srv/nope"), in_mini("/srv/nope")}) {
        SCOPED_TRACE(where);
        EXPECT_EQ(ok("fs_find", {{"root", where}, {"query", "main"}}), Json::array());
        EXPECT_EQ(ok("fs_grep", {{"root", where}, {"query", "main"}}), Json::array());
    }
}

// A hit names its file whatever bytes the name holds besides NUL: with rg over ssh and with
// grep in the bare container alike. A name that is not UTF-8 comes back with the bad byte
// replaced.
TEST_F(RemoteFilesPanel, GrepHitsKeepNamesWithAnyByte)
{
    for (const kavra::test::OddName& row : kavra::test::odd_names) {
        SCOPED_TRACE(row.name);
        const std::string sub = std::string("case-") + std::to_string(&row - kavra::test::odd_names);
        put(sub + "/" + row.file, "x\n  needle here\n");
        const Json want = Json::array({Json{{"path", row.shown}, {"line", 2}, {"text", "needle here"}}});
        for (const std::string& where : {over_ssh(root() / sub), in_mini(root() / sub)}) {
            SCOPED_TRACE(where);
            EXPECT_EQ(ok("fs_grep", {{"root", where}, {"query", "needle"}}), want);
        }
    }
}

TEST_F(RemoteFilesPanel, ViewerFetchesOnlyWhatItShows)
{
    put("small.txt", "hello\n");
    put("big.log", std::string(300 * 1024, 'b'));
    auto view = ok("fs_read", {{"path", over_ssh(root() / "small.txt")}});
    EXPECT_EQ(view.at("text"), "hello\n");
    EXPECT_EQ(view.at("size"), 6);
    EXPECT_EQ(view.at("path"), over_ssh(root() / "small.txt"));
    EXPECT_EQ(failure("fs_read", {{"path", over_ssh(root() / "missing")}}),
              "на сервере нет файла " + (root() / "missing").string());
    EXPECT_EQ(failure("fs_read", {{"path", over_ssh(root())}}), root().string() + " — папка");
    // A FIFO with no writer is judged without being read.
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    auto fifo = ok("fs_read", {{"path", over_ssh(root() / "pipe")}});
    EXPECT_EQ(fifo.at("binary"), true);
    EXPECT_EQ(fifo.at("tooBig"), false);

    TempDir logs;
    ScopedEnv log("DOCKER_FAKE_LOG", (logs.path() / "docker.log").string());
    auto big = ok("fs_read", {{"path", in_mini(root() / "big.log")}});
    EXPECT_EQ(big.at("tooBig"), true);
    EXPECT_EQ(big.at("size"), 300 * 1024);
    const std::string calls = read_file(logs.path() / "docker.log");
    EXPECT_NE(calls.find("wc -c"), std::string::npos);
    EXPECT_EQ(calls.find("cat --"), std::string::npos);
}

TEST_F(RemoteFilesPanel, SizeLineThatIsNoNumberStillReadsWithinTheCap)
{
    // A "wc" that prints no number stands in for an odd remote system.
    TempDir bin;
    write_file(bin / "wc", "#!/bin/sh\necho x\n");
    std::filesystem::permissions(bin / "wc", std::filesystem::perms::owner_all);
    put("odd.txt", "odd\n");
    ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    auto view = ok("fs_read", {{"path", in_mini(root() / "odd.txt")}});
    EXPECT_EQ(view.at("size"), 0);
    EXPECT_EQ(view.at("text"), "odd\n");
}

}  // namespace
}  // namespace kavra::test
