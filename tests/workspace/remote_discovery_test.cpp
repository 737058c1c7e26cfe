// The remote-folder dialog's back end: the three suggestion lists and remote_check through the
// real dispatcher, the folder probe over a real sshd and the docker fake.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent/runtime/agent_services.hpp"
#include "host/app.hpp"
#include "core/runtime.hpp"
#include "support/app_harness.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_discovery.hpp"
#include "workspace/remote/remote_probe.hpp"
#include "workspace/remote/remote_run.hpp"

namespace kavra::workspace {
namespace {

namespace fs = std::filesystem;

// Runs `op` to its end on the runtime; results without a default value travel boxed.
template<typename T>
T finish_probe_op(Runtime& runtime, asio::awaitable<T> op)
{
    // The operation is a parameter and not a capture, so the coroutine's own frame holds it for as
    // long as it runs.
    auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    // get() blocks the calling thread until the runtime's threads have finished the work and
    // rethrows an exception from it. Calling this from one of those threads could therefore wait
    // for itself.
    return *asio::co_spawn(runtime.executor(), boxed(std::move(op)), asio::use_future).get();
}

// Children of this process named `name`, zombies included.
int children_called(const std::string& name)
{
    // Counts by reading each process's stat line under /proc, which looks like "123 (sleep) S 45
    // ...": the id, the name in brackets, the state and the parent's id.
    int count = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and the read, and /proc also holds entries that
        // are no process; neither gives a line, and both are passed over.
        if (!std::getline(stat, line))
            continue;
        // The name may itself hold spaces and brackets, so it runs from the first "(" to the last
        // ")". Splitting the line at spaces would misplace the fields after it.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        // Skips the bracket and the space after it, so the next two words are the state and the
        // parent's id.
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        // The state is read only to get past it; that is why a killed child still counts until it
        // has been reaped. The kernel keeps just the first 15 characters of a name, so a longer
        // `name` would not match.
        if (ppid == me && line.substr(open + 1, close - open - 1) == name)
            ++count;
    }
    return count;
}

// The keyword is matched in any letter case and may be followed by "=". Names with "*", "?" or a
// leading "!" are patterns and are dropped, while plain names on the same line stay: "!bad ok"
// gives ok. The second web is a duplicate and keeps its first place. Hostname is another keyword,
// a bare Host adds nothing, and the carriage return after last is not part of the name.
TEST(SshHostAliases, ReadsHostLinesOnly)
{
    const std::string config = "Host web db\n"
                               "Host *.corp\n"
                               "host=build\n"
                               "Host !bad ok\n"
                               "  HOST   web  \n"
                               "Hostname x\n"
                               "Host\n"
                               "HoSt = a?b  last\r\n"
                               "Include other\n";
    EXPECT_EQ(ssh_host_aliases(config), (std::vector<std::string>{"web", "db", "build", "ok", "last"}));
    EXPECT_EQ(ssh_host_aliases(""), std::vector<std::string>{});
}

TEST(WslDistroNames, DecodesAndDropsDockerDesktop)
{
    // FF FE is the byte order mark of little-endian UTF-16.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("Ubuntu\r\ndocker-desktop\r\ndocker-desktop-data\r\n\r\nDebian\r\n")) {
        // Low byte first, then a zero high byte; this simple widening is right only because the
        // text is ASCII.
        utf16 += c;
        utf16 += '\0';
    }
    EXPECT_EQ(wsl_distro_names(utf16), (std::vector<std::string>{"Ubuntu", "Debian"}));
    // Text without the mark is read too, and its stray NULs are dropped. The length 9 is six
    // letters, two NULs and the line end; without it the string would stop after Alpine.
    EXPECT_EQ(wsl_distro_names(std::string("Alpine\0\0\n", 9)), std::vector<std::string>{"Alpine"});
    EXPECT_EQ(docker_names("web\n db \n\n"), (std::vector<std::string>{"web", "db"}));
}

TEST(ProbeAnswer, ReadsFivePieces)
{
    const RemoteTarget box{RemoteKind::docker, "box", {}, {}};
    const RemoteTarget build{RemoteKind::ssh, "build", std::string("deploy"), std::nullopt};
    struct Row {
        const char* name;
        RemoteTarget target;
        std::string out;
        std::string error;  // empty: the answer is read
    };
    // A whole answer has five lines: folder, home, system, git and rg, where "-" means that the
    // tool is absent. The folder is tidied, so "/srv//app/" becomes "/srv/app". The __NODIR line
    // turns into an error that names the path as asked for, with "~" unexpanded. Two lines out of
    // five are too few, and the error then quotes what came on both streams.
    const Row rows[] = {
        {"whole answer", build, "/srv//app/\n/home/u\nLinux 6.1\ngit\n-\n", ""},
        {"no folder", build, "__NODIR\n", "сервер deploy@build: нет папки ~/Проект"},
        {"no folder in a container", box, "__NODIR\n", "контейнер box: нет папки ~/Проект"},
        {"too short", box, "/app\n/root\n", "контейнер box ответил непонятно: /app\n/root\noops"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RemoteOutput output;
        output.stdout_bytes = row.out;
        // Set for the good row as well: text on the error stream must not spoil a whole answer.
        output.stderr_text = "oops";
        auto facts = read_probe_answer(row.target, "~/Проект", output);
        if (!row.error.empty()) {
            ASSERT_FALSE(facts);
            EXPECT_EQ(facts.error().message, row.error);
            continue;
        }
        ASSERT_TRUE(facts) << facts.error().message;
        EXPECT_EQ(facts->folder, "/srv/app");
        EXPECT_EQ(facts->home, "/home/u");
        EXPECT_EQ(facts->system, "Linux 6.1");
        EXPECT_TRUE(facts->has_git);
        EXPECT_FALSE(facts->has_rg);
    }
    EXPECT_EQ(remote_kind_word(RemoteKind::wsl), "WSL");
}

// Probes through a real runner. The server is shared, and the assertion in SetUp keeps a test body
// from running with a null `sshd_`; `why` then tells what went wrong.
class RemoteProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        sshd_ = test::shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
    }

    Result<RemoteFolderFacts> probe(const RemoteTools& tools, const RemoteTarget& target, const std::string& path)
    {
        ToolsRemoteRunner runner(tools);
        // The coroutine may refer to the runner and to this temporary path. Both live until the
        // full expression ends, and finish_probe_op returns only after the coroutine has finished.
        // Returning the operation unfinished from here would leave it with dangling references.
        return finish_probe_op(runtime_, runner.probe_remote_folder(RemotePath{target, path}));
    }

    Runtime runtime_{Runtime::Threads{2, 2}};
    test::TestSshd* sshd_ = nullptr;
    test::TempDir dir_;
};

TEST_F(RemoteProbe, ReportsTheFolderAndItsTools)
{
    // The test server runs on this machine, so the far system's name must equal what uname prints
    // here.
    std::string uname;
    {
        FILE* pipe = ::popen("uname -sr", "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[256] = {};
        if (std::fgets(buffer, sizeof buffer, pipe))
            uname = buffer;
        ::pclose(pipe);
        // uname ends its line with a newline, which the probe's answer does not carry.
        while (!uname.empty() && uname.back() == '\n')
            uname.pop_back();
    }
    fs::create_directories(dir_ / "proj");
    // The extra "." must be gone from the reported folder, which shows that the answer is the
    // tidied path and not an echo of the request.
    auto over_ssh = probe(sshd_->tools(), sshd_->target(), (dir_ / "." / "proj").string());
    ASSERT_TRUE(over_ssh) << over_ssh.error().message;
    EXPECT_EQ(over_ssh->folder, (dir_ / "proj").string());
    EXPECT_EQ(over_ssh->system, uname);
    EXPECT_TRUE(over_ssh->has_git);
    EXPECT_TRUE(over_ssh->has_rg);

    // In this container the tools are not found. The probe still succeeds: the system is "unknown"
    // and both flags are false.
    auto in_mini = probe(sshd_->tools(), RemoteTarget{RemoteKind::docker, "mini", {}, {}}, (dir_ / "proj").string());
    ASSERT_TRUE(in_mini) << in_mini.error().message;
    EXPECT_EQ(in_mini->folder, (dir_ / "proj").string());
    EXPECT_EQ(in_mini->system, "unknown");
    EXPECT_FALSE(in_mini->has_git);
    EXPECT_FALSE(in_mini->has_rg);
}

TEST_F(RemoteProbe, StartUpTextOfTheFarShellDoesNotShiftTheAnswer)
{
    std::string why;
    // The forced command prints two lines before it runs what the client asked for. The second
    // looks like an absolute path, so a reader that simply took the first lines, or the first
    // path, would report the wrong folder. The changed configuration needs a server of its own,
    // apart from the shared one.
    auto chatty = test::TestSshd::start("ForceCommand echo Welcome!; echo /not/this; eval \"$SSH_ORIGINAL_COMMAND\"", why);
    ASSERT_NE(chatty, nullptr) << why;
    auto facts = probe(chatty->tools(), chatty->target(), dir_.path().string());
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->folder, dir_.path().string());
}

// The dialog's commands through the real dispatcher. The program finds docker and wsl.exe on
// PATH, so the fakes' folder goes first; remote_check goes through the agent's runner, here one
// with the test sshd's client configuration.
class RemoteDialog : public ::testing::Test {
protected:
    RemoteDialog()
        : path_("PATH", test::fake_docker_path().parent_path().string() + ":" + std::getenv("PATH"))
        , harness_(options())
    {
    }

    // Static because the constructor calls it while the object is still being built. The
    // two-second list limit bounds the wait for a docker that hangs.
    static test::AppHarness::Options options()
    {
        test::AppHarness::Options options;
        options.timing.remote_list_limit = std::chrono::milliseconds(2000);
        return options;
    }

    void SetUp() override
    {
        std::string why;
        sshd_ = test::shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
        auto& agent = harness_.app().state<agent::Agent>();
        // Works on a copy in which only the runner is replaced, then hands it to the agent. The
        // other services stay those of the application, and a holder of the old set sees no
        // change.
        auto services = std::make_shared<agent::AgentServices>(*agent.services());
        services->remote = std::make_shared<ToolsRemoteRunner>(sshd_->tools());
        agent.set_services(services);
    }

    // Written as a user would type it, with the port, since the test server does not listen on the
    // usual one.
    std::string address() const { return sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()); }

    test::Outcome check(const std::string& kind, const std::string& target, const std::string& path)
    {
        return harness_.invoke("remote_check", {{"kind", kind}, {"target", target}, {"path", path}});
    }

    // Members are built in this order and destroyed in reverse, so PATH already leads to the fakes
    // when the application starts and is restored only after it has gone.
    test::ScopedEnv path_;
    test::AppHarness harness_;
    test::TestSshd* sshd_ = nullptr;
};

TEST_F(RemoteDialog, SshHostsFromTheHomeConfig)
{
    test::TempDir home;
    fs::create_directories(home / ".ssh");
    test::write_file(home / ".ssh" / "config",
                     "Host web db\nHost *.corp\nhost=build\nHost !bad ok\n  HOST   web  \nHostname x\n");
    {
        test::ScopedEnv home_env("HOME", home.path().string());
        auto hosts = harness_.invoke("ssh_hosts");
        ASSERT_TRUE(hosts.ok()) << hosts.error.value_or("");
        EXPECT_EQ(*hosts.result, Json::parse(R"(["web","db","build","ok"])"));
    }
    {
        // With HOME unset, the folder in USERPROFILE is used instead.
        test::ScopedEnv home_env("HOME", std::nullopt);
        test::ScopedEnv profile_env("USERPROFILE", home.path().string());
        EXPECT_EQ(*harness_.invoke("ssh_hosts").result, Json::parse(R"(["web","db","build","ok"])"));
    }
    {
        // With neither variable there is no home to look in, and the answer is an empty list, not
        // an error. A home without a configuration file, below, gives the same.
        test::ScopedEnv home_env("HOME", std::nullopt);
        test::ScopedEnv profile_env("USERPROFILE", std::nullopt);
        EXPECT_EQ(*harness_.invoke("ssh_hosts").result, Json::array());
    }
    {
        test::TempDir bare;
        test::ScopedEnv home_env("HOME", bare.path().string());
        EXPECT_EQ(*harness_.invoke("ssh_hosts").result, Json::array());
    }
}

TEST_F(RemoteDialog, ContainersAndDistrosNeverFail)
{
    auto running = harness_.invoke("docker_containers");
    ASSERT_TRUE(running.ok()) << running.error.value_or("");
    EXPECT_EQ(*running.result, Json::parse(R"(["web","db"])"));
    {
        test::ScopedEnv down("DOCKER_FAKE", "down");
        EXPECT_EQ(*harness_.invoke("docker_containers").result, Json::array());
    }
    {
        // Here the list limit set in options() ends the wait, and the time-out is answered with an
        // empty list just as the failure above is.
        test::ScopedEnv hang("DOCKER_FAKE", "hang");
        EXPECT_EQ(*harness_.invoke("docker_containers").result, Json::array());
        // The hung fake became `sleep`: it was killed and reaped, not left behind.
        bool gone = false;
        // The answer may come before the killed child has been collected, so this looks again
        // every 10 ms, up to 400 times or about four seconds. Zombies count, so reaching zero
        // proves the reaping as well as the kill.
        for (int i = 0; i < 400 && !gone; ++i) {
            gone = children_called("sleep") == 0;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone);
    }
    {
        // Linux has no WSL: even a wsl.exe on PATH that lists a distribution is not asked.
        test::ScopedEnv list("WSL_FAKE_LIST", "Ubuntu\\r\\ndocker-desktop\\r\\ndocker-desktop-data\\r\\n");
        auto distros = harness_.invoke("wsl_distros");
        ASSERT_TRUE(distros.ok()) << distros.error.value_or("");
        EXPECT_EQ(*distros.result, Json::array());
    }
}

TEST_F(RemoteDialog, CheckAnswersTheUrlAndTheProbeInOrder)
{
    test::TempDir folder;
    auto docker = check("docker", "root@web", folder.path().string());
    ASSERT_TRUE(docker.ok()) << docker.error.value_or("");
    ASSERT_TRUE(docker.text);
    // The expected text stops where the home's value begins, since that value depends on the far
    // side. It fixes that url comes before probe and path before home.
    const std::string prefix = R"({"url":"docker://root@web)" + folder.path().string() + R"(","probe":{"path":")"
                               + folder.path().string() + R"(","home":")";
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the prefix without searching the rest.
    EXPECT_EQ(docker.text->rfind(prefix, 0), 0u) << *docker.text;
    const Json probe = (*docker.result)["probe"];
    // Only the types are checked: the values depend on what the machine running the test has
    // installed.
    EXPECT_TRUE(probe["system"].is_string());
    EXPECT_TRUE(probe["git"].is_boolean());
    EXPECT_TRUE(probe["rg"].is_boolean());
    // Searches the raw text, because the order of keys may be lost once it is parsed. The quotes
    // and the colon keep a bare word inside a value from matching.
    const auto at = [&](const char* key) { return docker.text->find(std::string("\"") + key + "\":"); };
    EXPECT_LT(at("path"), at("home"));
    EXPECT_LT(at("home"), at("system"));
    EXPECT_LT(at("system"), at("git"));
    EXPECT_LT(at("git"), at("rg"));

    // An empty path is the far home.
    auto home = check("ssh", address(), "  ");
    ASSERT_TRUE(home.ok()) << home.error.value_or("");
    const std::string far_home = (*home.result)["probe"]["home"];
    // The address holds the resolved folder and not the blank that was typed, so it can be opened
    // later without asking for the home again.
    EXPECT_EQ((*home.result)["url"], "ssh://" + address() + far_home);
    // The far side's HOME: the test server's own home for its logins, not this machine's.
    EXPECT_EQ(far_home, sshd_->home().string());
}

TEST_F(RemoteDialog, CheckRefusesWithTheTargetAsTyped)
{
    struct Row {
        const char* name;
        std::string kind;
        std::string target;
        std::string path;
        std::string error;
    };
    // The first four rows fail on the form of the name, with a hint that fits the kind. "ftp" is
    // no known kind and gets the ssh hint. The last row has a well-formed address, so its refusal
    // comes from the far side, and it names the server with user and port as typed.
    const Row rows[] = {
        {"ssh target", "ssh", "user@", "/", "«user@» — не адрес сервера: пишите как в ssh — host, user@host или user@host:2222"},
        {"docker name", "docker", "-x", "/", "«-x» — не имя контейнера: пишите как в docker ps — web или user@web"},
        {"wsl name", "wsl", "a b", "/", "«a b» — не имя дистрибутива: пишите как в wsl -l — Ubuntu или user@Ubuntu"},
        {"unknown kind reads as ssh", "ftp", "user@", "/",
         "«user@» — не адрес сервера: пишите как в ssh — host, user@host или user@host:2222"},
        {"missing folder", "ssh", address(), "/srv/nope", "сервер " + address() + ": нет папки /srv/nope"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto refused = check(row.kind, row.target, row.path);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error.value_or(""), row.error);
    }
}

// A runner whose first `lost` runs end "cancelled", as a run does whose child's end was seen
// before the child could be collected (a tracer such as strace holds it back); the others go
// to the real runner. `on_lost` runs before each such end.
class LosingRunner final : public RemoteRunner {
public:
    LosingRunner(std::shared_ptr<RemoteRunner> real, int lost)
        : real_(std::move(real))
        , lost_(lost)
    {
    }

    asio::awaitable<Result<RemoteOutput>> run_remote(const RemoteTarget& target, std::string command,
                                                     std::optional<std::string> input,
                                                     std::optional<std::chrono::milliseconds> limit,
                                                     std::optional<std::size_t> output_cap_bytes) override
    {
        // Counted before the loss is decided, so lost runs are part of the number that the test
        // checks.
        ++runs;
        // Compares the value from before the decrement: with `lost` 1 the first run sees 1 and is
        // lost, and the second sees 0 and goes to the real runner. Later runs take it below zero,
        // which still means not lost.
        if (lost_-- > 0) {
            // Called before the answer is returned, so a cancel sent from here has already arrived
            // when the probe sees "cancelled" and must choose between trying again and stopping.
            if (on_lost)
                on_lost();
            co_return Error(ErrorCode::cancelled, "cancelled");
        }
        auto run = real_->run_remote(target, std::move(command), std::move(input), limit, output_cap_bytes);
        co_return co_await std::move(run);
    }
    asio::awaitable<Result<RemoteFolderFacts>> probe_remote_folder(const RemotePath& path) override
    {
        // Passes this runner and not the real one, so the probe's runs come back through
        // run_remote above and can be lost and counted. The `workspace::` is needed because the
        // member of the same name hides the free function.
        auto probing = workspace::probe_remote_folder(*this, path.target, path.path, std::chrono::milliseconds(25000));
        co_return co_await std::move(probing);
    }
    CommandLine remote_std_command(const RemoteTarget& target, std::string_view command) override
    {
        return real_->remote_std_command(target, command);
    }

    // Atomic because the runtime's threads raise it while the test's thread reads it.
    std::atomic<int> runs{0};
    std::function<void()> on_lost;

private:
    std::shared_ptr<RemoteRunner> real_;
    std::atomic<int> lost_;
};

TEST_F(RemoteDialog, ProbeReportsItsRealOutcomeNotALostAnswer)
{
    const RemoteTarget unknown{RemoteKind::ssh, "host1", std::nullopt, std::nullopt};
    struct Row {
        const char* name;
        int lost;
        bool user_cancels;
        std::string error;
        int runs;
    };
    // A lost answer is tried once more. With one loss the second run brings the host's real error.
    // With five losses the probe still stops after two runs and says that the check was
    // interrupted. After a cancel by the user there is no second run, and "cancelled" is passed on
    // as it is.
    const Row rows[] = {
        {"one answer lost", 1, false, "сервер host1 не найден — проверьте имя", 2},
        {"every answer lost", 5, false, "сервер host1 не ответил: проверка прервалась", 2},
        {"the user cancelled", 1, true, "cancelled", 1},
    };
    Runtime& runtime = harness_.app().runtime();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LosingRunner runner(std::make_shared<ToolsRemoteRunner>(sshd_->tools()), row.lost);
        // Declared outside the coroutine, because both the bound slot and `on_lost` refer to it
        // until get() returns.
        asio::cancellation_signal cancel;
        // The signal is sent from inside the run, at the moment its answer is lost. The type is
        // terminal because a spawned coroutine reacts to no other type by default.
        if (row.user_cancels)
            runner.on_lost = [&] { cancel.emit(asio::cancellation_type::terminal); };
        // The cancel is spent once the probe has answered: without the reset the spawn's own
        // last wait would throw it.
        auto boxed = [](asio::awaitable<Result<RemoteFolderFacts>> inner) -> asio::awaitable<std::optional<Result<RemoteFolderFacts>>> {
            auto probed = co_await std::move(inner);
            co_await asio::this_coro::reset_cancellation_state();
            co_return probed;
        };
        auto probing = boxed(probe_remote_folder(runner, unknown, "~", std::chrono::milliseconds(20000)));
        // Binding the slot to the completion token is what carries the signal into the coroutine;
        // without it the emit would reach nothing and the third row would try again.
        auto facts = *asio::co_spawn(runtime.executor(), std::move(probing),
                                     asio::bind_cancellation_slot(cancel.slot(), asio::use_future))
                          .get();
        ASSERT_FALSE(facts);
        EXPECT_EQ(facts.error().message, row.error);
        EXPECT_EQ(runner.runs.load(), row.runs);
    }
}

// An unknown host through the real dispatcher, with the probe's usual limit and with one so
// short that the answer and the limit meet: the answer is the host's or the limit's, never a
// bare "cancelled".
TEST_F(RemoteDialog, CheckOfAnUnknownHostNeverAnswersCancelled)
{
    // The outcome could depend on timing, so one good answer proves little; the check is repeated.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto refused = check("ssh", "host1", "~");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error.value_or(""), "сервер host1 не найден — проверьте имя");
    }
    for (int limit_ms : {1, 5, 20, 60}) {
        SCOPED_TRACE(limit_ms);
        test::AppHarness::Options options;
        options.timing.remote_probe_limit = std::chrono::milliseconds(limit_ms);
        // The limit is fixed when the application is built, so each value needs a harness of its
        // own, again with the test server's runner put in.
        test::AppHarness hurried(options);
        auto& agent = hurried.app().state<agent::Agent>();
        auto services = std::make_shared<agent::AgentServices>(*agent.services());
        services->remote = std::make_shared<ToolsRemoteRunner>(sshd_->tools());
        agent.set_services(services);
        for (int round = 0; round < 5; ++round) {
            auto refused = hurried.invoke("remote_check", {{"kind", "ssh"}, {"target", "host1"}, {"path", "~"}});
            ASSERT_FALSE(refused.ok());
            const std::string error = refused.error.value_or("");
            // Either side may win the race, so both texts are accepted. The time is given in whole
            // seconds, which makes even 60 ms read as 0.
            EXPECT_TRUE(error == "сервер host1 не найден — проверьте имя" || error == "сервер host1 не ответил за 0 с")
                << error;
        }
    }
}

}  // namespace
}  // namespace kavra::workspace
