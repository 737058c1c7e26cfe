// An agent run in a remote project folder as the program starts one: agent_start through the
// real dispatcher, the real folder probe and runner over the test sshd, a scripted model.
#include "app/startup.hpp"
#include "core/child_process.hpp"
#include "core/child_process_record.hpp"
#include "shell_test_support.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/remote/test_sshd.hpp"
#include "workspace/remote/remote_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kavra::agent {
namespace {

using namespace llm::event;
namespace fs = std::filesystem;

// The process group of a process, read from /proc; 0 when it is gone.
pid_t group_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    rest >> state >> parent >> group;
    return group;
}

bool group_alive(pid_t group)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (group_of(pid) == group && !shell::test::is_dead(pid))
            return true;
    }
    return false;
}

// Whether no process of `group` is left within ten seconds.
bool group_gone_within_ten_seconds(pid_t group)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (group_alive(group)) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class RemoteProjectRunTest : public test::AgentDispatchTest {
protected:
    explicit RemoteProjectRunTest(Timing timing = Timing::defaults())
        : AgentDispatchTest("Поправь файл на сервере", std::move(timing))
    {
    }

    void SetUp() override
    {
        std::string why;
        sshd_ = test::shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
        fakes.remote = std::make_shared<workspace::ToolsRemoteRunner>(sshd_->tools());
        install(loop_seams());
        folder_ = project / "proj";
        fs::create_directories(folder_);
        chats::LocalChat saved = chat();
        saved.meta.cwd = "ssh://" + sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()) + folder_.string();
        ASSERT_TRUE(store().save_chat(saved, std::nullopt));
    }

    // The answer's tool results by call id: {text, is_error}.
    std::map<std::string, std::pair<std::string, bool>> results()
    {
        std::map<std::string, std::pair<std::string, bool>> out;
        for (const Json& block : answer().blocks)
            if (block.value("type", "") == "tool_result")
                out[block.value("tool_use_id", "")] = {block.value("content", ""), block.value("is_error", false)};
        return out;
    }

    std::string live_output()
    {
        std::string all;
        for (const std::string& payload : texts("output")) {
            const Json event = Json::parse(payload, nullptr, false);
            if (event.is_object())
                all += event.value("text", "");
        }
        return all;
    }

    // Runs a background command on the far side that writes its shell's pid to "sh.pid" and
    // sleeps; gives the far process group once the pid is there (0 when it never came).
    pid_t start_far_background_sleep()
    {
        fakes.model->add_turn({ToolUse{"t0", "Bash",
                                       {{"command", "echo $$ > sh.pid.part && mv sh.pid.part sh.pid; sleep 300"},
                                        {"run_in_background", true}}},
                               Done{"tool_use"}});
        fakes.model->add_turn({Delta{"запустил"}, Done{"end_turn"}});
        if (!start("p", Json{{"mode", "bypass"}}).ok() || !wait_for("end"))
            return 0;
        pid_t shell = 0;
        harness.pump_until([&] {
            const std::string text = test::read_file(folder_ / "sh.pid");
            shell = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
            return shell != 0;
        });
        return shell == 0 ? 0 : group_of(shell);
    }

    test::TestSshd* sshd_ = nullptr;
    fs::path folder_;
};

// The program's exit stops a background command on the far side too, not only its local ssh.
TEST_F(RemoteProjectRunTest, ExitStopsTheFarBackgroundCommand)
{
    const pid_t group = start_far_background_sleep();
    ASSERT_NE(group, 0) << last("end");
    ASSERT_TRUE(group_alive(group));

    app::on_exit(harness.app());

    EXPECT_TRUE(group_gone_within_ten_seconds(group));
}

// A program killed while a far background command ran leaves its stop in the record of
// children; the next start's sweep runs it.
TEST_F(RemoteProjectRunTest, NextStartStopsTheFarCommandOfAKilledProgram)
{
    test::TempDir records;
    process::start_child_record(records / "children");
    const pid_t group = start_far_background_sleep();
    ASSERT_NE(group, 0) << last("end");

    // This program's folder holds the stop; a folder of a program that has ended gets a copy.
    std::vector<fs::path> stops;
    for (const auto& own : fs::directory_iterator(records / "children"))
        for (const auto& entry : fs::directory_iterator(own.path()))
            if (entry.path().filename().string().starts_with("stop-"))
                stops.push_back(entry.path());
    ASSERT_EQ(stops.size(), 1u);
    auto gone = process::ChildProcess::start(process::ProcessSpec{.program = "/bin/true"});
    ASSERT_TRUE(gone);
    const auto gone_start = process::process_start_time((*gone)->pid());
    ASSERT_TRUE(gone_start);
    const pid_t gone_pid = (*gone)->pid();
    ASSERT_TRUE(shell::test::eventually([&] { return (*gone)->has_exited(); }));
    (*gone)->reap();
    test::TempDir left;
    const fs::path folder = left / (std::to_string(gone_pid) + "-" + std::to_string(*gone_start));
    fs::create_directories(folder);
    fs::copy_file(stops[0], folder / stops[0].filename());
    // Written on this boot of this machine, as the program's own folder says.
    fs::copy_file(stops[0].parent_path() / "host", folder / "host");
    ASSERT_TRUE(group_alive(group));

    process::sweep_child_records(left.path());

    EXPECT_TRUE(group_gone_within_ten_seconds(group));
    EXPECT_FALSE(fs::exists(folder));
    // The command ended; its stop is forgotten.
    EXPECT_TRUE(shell::test::eventually([&] { return !fs::exists(stops[0]); }));
}

TEST_F(RemoteProjectRunTest, ReadsEditsAndRunsInTheFarFolder)
{
    test::write_file(folder_ / "notes.txt", "alpha\nbeta\n");
    fakes.model->add_turn({ToolUse{"t0", "Read", {{"file_path", "notes.txt"}}},
                           ToolUse{"t1", "Edit", {{"file_path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "omega"}}},
                           ToolUse{"t2", "Bash", {{"command", "pwd"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"готово"}, Done{"end_turn"}});

    auto started = start("p", Json{{"mode", "bypass"}});
    ASSERT_TRUE(started.ok()) << started.error.value_or("");
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(Json::parse(last("end"))["status"], "done") << last("end");

    auto out = results();
    ASSERT_EQ(out.size(), 3u) << dump_compact(Json(answer().blocks));
    EXPECT_FALSE(out["t0"].second) << out["t0"].first;
    EXPECT_NE(out["t0"].first.find("alpha"), std::string::npos) << out["t0"].first;
    EXPECT_FALSE(out["t1"].second) << out["t1"].first;
    EXPECT_FALSE(out["t2"].second) << out["t2"].first;
    EXPECT_NE(out["t2"].first.find(folder_.string()), std::string::npos) << out["t2"].first;
    EXPECT_EQ(test::read_file(folder_ / "notes.txt"), "omega\nbeta\n");
}

TEST_F(RemoteProjectRunTest, StopLeavesNoProcessOfTheFarGroup)
{
    fakes.model->add_turn({ToolUse{"t0", "Bash", {{"command", "sleep 300 & echo $!; echo $$; sleep 300"}}},
                           Done{"tool_use"}});
    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    std::vector<pid_t> pids;
    ASSERT_TRUE(harness.pump_until([&] {
        pids = shell::test::pids_in(live_output());
        return pids.size() >= 2;
    }));
    const pid_t group = group_of(pids[1]);
    ASSERT_NE(group, 0);
    ASSERT_TRUE(stop().ok());
    ASSERT_TRUE(harness.pump_until([&] { return !last("end").empty(); }));
    EXPECT_EQ(Json::parse(last("end"))["status"], "stopped");
    for (pid_t pid : pids)
        EXPECT_TRUE(shell::test::killed(pid)) << pid;
    EXPECT_TRUE(shell::test::eventually([&] { return !group_alive(group); }));
}

// The agent's remote file commands with a short limit of their own.
class RemoteProjectLimitTest : public RemoteProjectRunTest {
protected:
    static Timing short_file_limit()
    {
        Timing timing = Timing::defaults();
        timing.remote_file_limit = std::chrono::seconds(2);
        return timing;
    }

    RemoteProjectLimitTest()
        : RemoteProjectRunTest(short_file_limit())
    {
    }
};

// A read that never finishes on the far side (a named pipe nobody writes) ends at the limit
// with the server's time-out text, and the run goes on to its end.
TEST_F(RemoteProjectLimitTest, ReadThatHangsEndsAtTheLimit)
{
    ASSERT_EQ(::mkfifo((folder_ / "stuck").c_str(), 0600), 0);
    test::write_file(folder_ / "notes.txt", "alpha\n");
    fakes.model->add_turn({ToolUse{"t0", "Read", {{"file_path", "stuck"}}},
                           ToolUse{"t1", "Grep", {{"pattern", "alpha"}, {"path", "stuck"}}}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"готово"}, Done{"end_turn"}});

    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(Json::parse(last("end"))["status"], "done") << last("end");
    auto out = results();
    for (const char* id : {"t0", "t1"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(out[id].second) << out[id].first;
        EXPECT_NE(out[id].first.find("не ответил за 2 с"), std::string::npos) << out[id].first;
    }
    // The far side's readers still wait on the pipe after the time-out: a writer that opens and
    // closes it gives them its end, so they do not outlive the test. A writer's open without
    // waiting fails (ENXIO) once no reader has the pipe open or is opening it.
    EXPECT_TRUE(shell::test::eventually([&] {
        const int writer = ::open((folder_ / "stuck").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            return errno == ENXIO;
        ::close(writer);
        return false;
    }));
}

// In acceptEdits mode a file tool runs without a question only where the target itself puts
// the file inside the project: links are followed on the far side (a folder link, a file link,
// a dangling final link, a link to a folder that is not there yet), and a link that stays
// inside asks nothing. Each question is answered as the row says.
TEST_F(RemoteProjectRunTest, LinksLeadingOutOfTheProjectAsk)
{
    const fs::path outside = project / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "secret.txt", "far away");
    fs::create_directory_symlink(outside, folder_ / "link");
    fs::create_symlink(outside / "made.txt", folder_ / "dangling.txt");
    fs::create_symlink(outside / "secret.txt", folder_ / "far.txt");
    fs::create_directories(folder_ / "sub");
    test::write_file(folder_ / "sub" / "notes.txt", "near");
    fs::create_directory_symlink(folder_ / "sub", folder_ / "near");

    struct Row {
        const char* name;
        const char* tool;
        Json input;
        const char* answer;  // null: no question
    };
    const Row rows[] = {
        {"a plain write inside", "Write", {{"file_path", "inside.txt"}, {"content", "here"}}, nullptr},
        {"a write through a folder link", "Write", {{"file_path", "link/file.txt"}, {"content", "x"}}, "deny"},
        {"new folders below a link", "Write", {{"file_path", "link/new/deep/a.txt"}, {"content", "x"}}, "deny"},
        {"a dangling final link", "Write", {{"file_path", "dangling.txt"}, {"content", "x"}}, "deny"},
        {"an absolute path through the link", "Write",
         {{"file_path", (folder_ / "link" / "abs.txt").string()}, {"content", "x"}}, "deny"},
        {"a read through a folder link", "Read", {{"file_path", "link/secret.txt"}}, "deny"},
        {"a listing of a linked folder", "Glob", {{"pattern", "*"}, {"path", "link"}}, "deny"},
        {"a read through a link that stays inside", "Read", {{"file_path", "near/notes.txt"}}, nullptr},
        {"a read through a file link", "Read", {{"file_path", "far.txt"}}, "allow"},
        {"an edit through that file link", "Edit",
         {{"file_path", "far.txt"}, {"old_string", "far"}, {"new_string", "near"}}, "deny"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        fakes.model->add_turn({ToolUse{"t" + std::to_string(i), rows[i].tool, rows[i].input}, Done{"tool_use"}});
    fakes.model->add_turn({Delta{"готово"}, Done{"end_turn"}});

    ASSERT_TRUE(start("p", Json{{"mode", "acceptEdits"}}).ok());
    std::size_t asked = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].answer == nullptr)
            continue;
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(wait_for("ask", ++asked));
        const Json ask = Json::parse(last("ask"));
        ASSERT_EQ(ask["request"]["id"], "t" + std::to_string(i)) << last("ask");
        ASSERT_TRUE(harness.invoke("agent_reply", {{"chatId", "c1"}, {"id", "t" + std::to_string(i)},
                                                   {"reply", {{"decision", rows[i].answer}}}}).ok());
    }
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(texts("ask").size(), asked);

    auto out = results();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto& [text, is_error] = out["t" + std::to_string(i)];
        EXPECT_EQ(is_error, rows[i].answer != nullptr && std::string_view(rows[i].answer) == "deny") << text;
    }
    EXPECT_EQ(test::read_file(folder_ / "inside.txt"), "here");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
              std::vector<fs::path>{outside / "secret.txt"});
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "far away");
}

// A project folder named through a link: its files are still inside once both sides are
// followed, so a plain write asks nothing.
TEST_F(RemoteProjectRunTest, ProjectReachedThroughALinkWritesWithoutAsking)
{
    const fs::path alias = project / "alias";
    fs::create_directory_symlink(folder_, alias);
    chats::LocalChat saved = chat();
    saved.meta.cwd = "ssh://" + sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()) + alias.string();
    ASSERT_TRUE(store().save_chat(saved, std::nullopt));
    fakes.model->add_turn({ToolUse{"t0", "Write", {{"file_path", "inside.txt"}, {"content", "here"}}},
                           Done{"tool_use"}});
    fakes.model->add_turn({Delta{"готово"}, Done{"end_turn"}});

    ASSERT_TRUE(start("p", Json{{"mode", "acceptEdits"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_TRUE(texts("ask").empty()) << last("ask");
    EXPECT_EQ(test::read_file(folder_ / "inside.txt"), "here");
}

}  // namespace
}  // namespace kavra::agent
