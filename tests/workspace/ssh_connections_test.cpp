// Shared ssh connections as the program sets them up: the tools of the Ssh state the set-up hook
// registers, a real sshd on 127.0.0.1 whose log counts the logins, and an agent run through the
// real dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "core/child_process.hpp"
#include "core/child_process_record.hpp"
#include "core/runtime.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_run.hpp"
#include "workspace/remote/ssh_control.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::workspace {
namespace {

namespace fs = std::filesystem;
using namespace llm::event;
using namespace std::chrono_literals;

// Logins the server took so far: one per ssh connection.
std::size_t logins(const test::TestSshd& sshd)
{
    const std::string log = test::read_file(sshd.folder() / "sshd.log");
    std::size_t count = 0;
    for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1))
        ++count;
    return count;
}

template<typename Done>
bool within_ten_seconds(Done done)
{
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// An agent run in a folder of the sshd's machine, with the program's own remote tools (their
// control folder included) plus the server's client configuration.
class SharedSshTest : public test::AgentDispatchTest {
protected:
    SharedSshTest()
        : AgentDispatchTest("Поправь файл на сервере")
    {
    }

    void SetUp() override
    {
        std::string why;
        sshd_ = test::TestSshd::start("", why);
        ASSERT_NE(sshd_, nullptr) << why;
        tools_ = harness.app().state<Ssh>().tools();
        tools_.config_file = sshd_->client_config().string();
        fakes.remote = std::make_shared<ToolsRemoteRunner>(tools_);
        install(loop_seams());
        folder_ = project / "proj";
        fs::create_directories(folder_);
        chats::LocalChat saved = chat();
        saved.meta.cwd = "ssh://" + sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()) + folder_.string();
        ASSERT_TRUE(store().save_chat(saved, std::nullopt));
    }

    Result<RemoteOutput> run(const std::string& command, std::chrono::milliseconds limit = 20s)
    {
        // Results without a default value travel boxed out of co_spawn.
        auto boxed = [](asio::awaitable<Result<RemoteOutput>> op) -> asio::awaitable<std::optional<Result<RemoteOutput>>> {
            co_return co_await std::move(op);
        };
        return *asio::co_spawn(runtime_.executor(),
                               boxed(run_remote(tools_, sshd_->target(), command, std::nullopt, limit)),
                               asio::use_future)
                    .get();
    }

    // Starts a background command on the far side that writes its shell's pid to "sh.pid" and
    // sleeps; gives that pid (0 when it never came).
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
        return shell;
    }

    std::vector<pid_t> masters() const
    {
        return tools_.control_dir ? ssh_masters_in(*tools_.control_dir) : std::vector<pid_t>{};
    }

    Runtime runtime_{Runtime::Threads{2, 1}};
    std::unique_ptr<test::TestSshd> sshd_;
    RemoteTools tools_;
    fs::path folder_;
};

TEST_F(SharedSshTest, ARunReadsAndEditsOverOneConnection)
{
    test::write_file(folder_ / "notes.txt", "alpha\nbeta\n");
    fakes.model->add_turn({ToolUse{"t0", "Read", {{"file_path", "notes.txt"}}}, Done{"tool_use"}});
    fakes.model->add_turn(
        {ToolUse{"t1", "Edit", {{"file_path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "omega"}}},
         Done{"tool_use"}});
    fakes.model->add_turn({Delta{"готово"}, Done{"end_turn"}});

    ASSERT_TRUE(start("p", Json{{"mode", "bypass"}}).ok());
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(Json::parse(last("end"))["status"], "done") << last("end");
    EXPECT_EQ(test::read_file(folder_ / "notes.txt"), "omega\nbeta\n");

    EXPECT_EQ(logins(*sshd_), 1u);
    EXPECT_EQ(masters().size(), 1u);
}

TEST_F(SharedSshTest, ExitLeavesNoMasterAndNoSocket)
{
    ASSERT_TRUE(run("true"));
    const std::vector<pid_t> before = masters();
    ASSERT_EQ(before.size(), 1u);
    const fs::path dir = tools_.control_dir.value_or("");

    app::on_exit(harness.app());

    EXPECT_TRUE(within_ten_seconds([&] { return ::kill(before[0], 0) != 0; }));
    EXPECT_TRUE(masters().empty());
    EXPECT_FALSE(fs::exists(dir));
    // A call after the folder went connects on its own.
    auto after = run("echo late");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->stdout_bytes, "late\n");
}

bool process_gone(pid_t pid)
{
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return state == std::string::npos || stat[state + 2] == 'Z';
}

// The exit stops a background command on the far side although the connection it ran on ends
// with the program: its stop goes over a connection of its own.
TEST_F(SharedSshTest, ExitStillStopsAFarBackgroundCommand)
{
    const pid_t shell = start_far_background_sleep();
    ASSERT_NE(shell, 0);

    app::on_exit(harness.app());

    EXPECT_TRUE(within_ten_seconds([&] { return process_gone(shell); }));
    EXPECT_TRUE(masters().empty());
}

// A program killed while a far background command ran leaves its stop for the next start, when
// the control folder may be long gone (the runtime folder does not outlive a restart).
TEST_F(SharedSshTest, TheNextStartStopsAFarCommandWithoutTheControlFolder)
{
    test::TempDir records;
    process::start_child_record(records / "children");
    const pid_t shell = start_far_background_sleep();
    ASSERT_NE(shell, 0);
    std::vector<fs::path> stops;
    for (const auto& own : fs::directory_iterator(records / "children"))
        for (const auto& entry : fs::directory_iterator(own.path()))
            if (entry.path().filename().string().starts_with("stop-"))
                stops.push_back(entry.path());
    ASSERT_EQ(stops.size(), 1u);
    // The stop as a program that has ended left it: in the folder of a pid that is gone.
    auto gone = process::ChildProcess::start(process::ProcessSpec{.program = "/bin/true"});
    ASSERT_TRUE(gone);
    const pid_t gone_pid = (*gone)->pid();
    const auto gone_start = process::process_start_time(gone_pid);
    ASSERT_TRUE(gone_start);
    ASSERT_TRUE(within_ten_seconds([&] { return (*gone)->has_exited(); }));
    (*gone)->reap();
    test::TempDir left;
    const fs::path folder = left / (std::to_string(gone_pid) + "-" + std::to_string(*gone_start));
    fs::create_directories(folder);
    fs::copy_file(stops[0], folder / stops[0].filename());
    // Written on this boot of this machine, as the program's own folder says.
    fs::copy_file(stops[0].parent_path() / "host", folder / "host");
    harness.app().state<Ssh>().close_connections();

    process::sweep_child_records(left.path());

    EXPECT_TRUE(within_ten_seconds([&] { return process_gone(shell); }));
}

// A master that dies between calls is replaced by the next call; one that dies under a call ends
// that call with the server's text.
TEST_F(SharedSshTest, ALostMasterCostsALoginNotACall)
{
    ASSERT_TRUE(run("true"));
    ASSERT_EQ(masters().size(), 1u);

    ::kill(masters()[0], SIGKILL);
    auto next = run("echo again");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->stdout_bytes, "again\n");
    EXPECT_EQ(logins(*sshd_), 2u);

    const fs::path started = folder_ / "started";
    auto under = std::async(std::launch::async, [&] { return run("touch " + started.string() + "; sleep 30"); });
    ASSERT_TRUE(within_ten_seconds([&] { return fs::exists(started); }));
    ASSERT_EQ(masters().size(), 1u);
    ::kill(masters()[0], SIGKILL);
    auto cut = under.get();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "нет связи с сервером " + sshd_->target().address());
}

// A master that stopped answering (here: stopped) still takes connections on its socket; the
// next call, asynchronous or blocking, finds it out, ends it and is served by a new master
// within its limit.
TEST_F(SharedSshTest, AHungMasterIsReplacedByTheNextCall)
{
    struct Row {
        const char* name;
        std::function<Result<RemoteOutput>(const std::string&)> call;
    };
    const Row rows[] = {
        {"run_remote", [&](const std::string& command) { return run(command, 10s); }},
        {"run_remote_blocking",
         [&](const std::string& command) {
             return run_remote_blocking_with(tools_, sshd_->target(), command, std::chrono::milliseconds(10s));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.call("true"));
        ASSERT_EQ(masters().size(), 1u);
        const pid_t stuck = masters()[0];
        ::kill(stuck, SIGSTOP);
        auto served = row.call("echo served");
        const bool stuck_gone = within_ten_seconds([&] { return process_gone(stuck); });
        if (!stuck_gone)
            ::kill(stuck, SIGKILL);
        ASSERT_TRUE(served) << served.error().message;
        EXPECT_EQ(served->stdout_bytes, "served\n");
        EXPECT_TRUE(stuck_gone);
        ASSERT_EQ(masters().size(), 1u);
        EXPECT_NE(masters()[0], stuck);
    }
}

// A server that takes the connection and never speaks: the first call (which would become the
// master) ends with the Russian text of a lost connection when ssh's connect limit passes, not
// at the call's own, longer limit; the text is one clean line.
TEST_F(SharedSshTest, AServerThatNeverSpeaksEndsTheFirstCallAtTheConnectLimit)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // The kernel completes each handshake from the backlog; nothing ever answers.
    RemoteTarget silent = sshd_->target();
    silent.port = ntohs(address.sin_port);
    tools_.connect_timeout = 1s;

    auto boxed = [](asio::awaitable<Result<RemoteOutput>> op) -> asio::awaitable<std::optional<Result<RemoteOutput>>> {
        co_return co_await std::move(op);
    };
    auto first = *asio::co_spawn(runtime_.executor(), boxed(run_remote(tools_, silent, "true", std::nullopt, 8s)),
                                 asio::use_future)
                      .get();
    ::close(listener);
    ASSERT_FALSE(first);
    const std::string& message = first.error().message;
    EXPECT_EQ(message.rfind("нет связи с сервером " + silent.address(), 0), 0u) << message;
    EXPECT_FALSE(std::any_of(message.begin(), message.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        << message;
}

// A program killed outright leaves its control folder and its masters behind; the next start
// ends them. Folders of a program still running, and of another machine, stay.
TEST_F(SharedSshTest, TheNextStartEndsWhatAKilledProgramLeft)
{
    test::TempDir base;
    ::chmod(base.path().c_str(), 0700);
    // The programs that own the folders: stand-ins started here, one killed outright.
    auto start_owner = [] {
        auto owner = process::ChildProcess::start(process::ProcessSpec{.program = "/bin/sleep", .args = {"300"}});
        EXPECT_TRUE(owner);
        return owner ? std::move(*owner) : nullptr;
    };
    auto killed = start_owner();
    auto running = start_owner();
    ASSERT_TRUE(killed && running);
    const auto folder_of = [&](const std::string& suffix, pid_t owner) {
        const fs::path dir = base / ("kavra-ssh-" + suffix);
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        if (owner != 0)
            EXPECT_TRUE(write_ssh_control_owner(dir, owner));
        return dir;
    };
    const fs::path of_killed = folder_of("killed", killed->pid());
    const fs::path of_running = folder_of("runnin", running->pid());
    const fs::path unrecorded = folder_of("legacy", 0);
    const fs::path elsewhere = folder_of("other1", 0);
    test::write_file(elsewhere / std::string(ssh_control_owner_file),
                     "program 1 1\nboot " + process::this_record_host()->boot_id + "\nmachine 0123456789abcdef\n");
    // A master in each of the first two, as the calls of those programs made them.
    std::vector<pid_t> masters_left;
    for (const fs::path& dir : {of_killed, of_running}) {
        RemoteTools own = tools_;
        own.control_dir = dir.string();
        auto boxed = [](asio::awaitable<Result<RemoteOutput>> op) -> asio::awaitable<std::optional<Result<RemoteOutput>>> {
            co_return co_await std::move(op);
        };
        auto done = *asio::co_spawn(runtime_.executor(),
                                    boxed(run_remote(own, sshd_->target(), "true", std::nullopt, 20s)), asio::use_future)
                         .get();
        ASSERT_TRUE(done) << done.error().message;
        const auto found = ssh_masters_in(dir);
        ASSERT_EQ(found.size(), 1u);
        masters_left.push_back(found[0]);
    }
    ::kill(killed->pid(), SIGKILL);
    ASSERT_TRUE(within_ten_seconds([&] { return killed->has_exited(); }));
    killed->reap();

    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
    {
        Ssh next(program_remote_tools(base.path()));
        ASSERT_TRUE(next.tools().control_dir);
        EXPECT_EQ(fs::path(*next.tools().control_dir).parent_path(), base.path());

        EXPECT_FALSE(fs::exists(of_killed));
        EXPECT_TRUE(within_ten_seconds([&] { return process_gone(masters_left[0]); }));
        EXPECT_FALSE(fs::exists(unrecorded));
        EXPECT_TRUE(fs::exists(of_running));
        EXPECT_FALSE(process_gone(masters_left[1]));
        EXPECT_TRUE(fs::exists(elsewhere));
    }
    close_ssh_control_dir(tools_.ssh, of_running);
}

unsigned private_bits(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(SshControlDir, IsAPrivateFolderOfTheUserUnderTheFirstFittingBase)
{
    test::TempDir dir;
    const auto base = [&](const std::string& name, unsigned mode) {
        fs::create_directories(dir / name);
        ::chmod((dir / name).c_str(), mode);
        return dir / name;
    };
    const fs::path good = base("good", 0700);
    const fs::path other = base("other", 0700);
    struct Row {
        const char* name;
        std::vector<fs::path> bases;
        std::optional<fs::path> parent;
    };
    const Row rows[] = {
        {"the first base", {good, other}, good},
        {"a missing base is passed over", {dir / "missing", other}, other},
        {"others may write the base", {base("open", 0777), good}, good},
        {"a blank in the path", {base("with blank", 0700), good}, good},
        {"too long for a socket", {base(std::string(80, 'x'), 0700), good}, good},
        {"a relative base", {fs::path("relative"), good}, good},
        {"nothing fits", {dir / "missing"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto made = make_ssh_control_dir(row.bases);
        ASSERT_EQ(made.has_value(), row.parent.has_value());
        if (!made)
            continue;
        EXPECT_EQ(made->parent_path(), *row.parent);
        EXPECT_TRUE(made->filename().string().starts_with("kavra-ssh-"));
        struct stat info {};
        ASSERT_EQ(::lstat(made->c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(private_bits(*made), 0700u);
        EXPECT_LE(made->string().size() + control_socket_name_bytes, unix_socket_path_max);
    }
}

TEST(SshControlDir, RuntimeFolderComesBeforeTheHome)
{
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(ssh_control_bases("/home/u/.kavra"), (std::vector<fs::path>{"/run/user/1000", "/home/u/.kavra"}));
    }
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(ssh_control_bases("/home/u/.kavra"), (std::vector<fs::path>{"/home/u/.kavra"}));
}

// The set-up hook's Ssh state: its control folder is private, and goes with the state.
TEST(SshControlDir, TheProgramsToolsShareConnectionsInAPrivateFolder)
{
    test::TempDir home;
    ::chmod(home.path().c_str(), 0700);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    fs::path dir;
    {
        Ssh ssh(program_remote_tools(home.path()));
        ASSERT_TRUE(ssh.tools().control_dir);
        dir = *ssh.tools().control_dir;
        EXPECT_EQ(dir.parent_path(), home.path());
        EXPECT_EQ(private_bits(dir), 0700u);
        const auto line = remote_command(ssh.tools(), RemoteTarget{RemoteKind::ssh, "h", {}, {}}, "true", false, false);
        EXPECT_NE(std::find(line.args.begin(), line.args.end(), "ControlPath=" + dir.string() + "/%C"), line.args.end());
    }
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kavra::workspace
