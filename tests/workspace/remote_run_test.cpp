/*
 * Runs commands on remote targets end to end, through the asynchronous run_remote and through the
 * blocking runner, which takes its tools from the store that the fixture's SetUp fills. The
 * targets are a test ssh server on this machine and the docker and wsl programs of the same tool
 * set. A command's own exit status counts as a result, while a target that can't be reached or
 * doesn't answer in time is an error with an exact message. As the ssh target is this machine,
 * tests look into /proc and the file system to see what a command left behind. They share the
 * process environment, the stored tools and the child and descriptor tables, so they can't overlap
 * within one process.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <random>
#include <thread>
#include <tuple>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/far_side_kill.hpp"
#include "workspace/remote/remote_run.hpp"
#include "core/shell_quote.hpp"
#include "workspace/remote/single_flight.hpp"
#include "workspace/ssh_tools.hpp"

namespace kavra::workspace {
namespace {

using std::chrono::milliseconds;

// Waits for one asynchronous call. The default limit of a minute turns a hang into a failed test;
// passing nullopt as the limit removes it.
Result<RemoteOutput> run_now(Runtime& runtime, const RemoteTools& tools, const RemoteTarget& target,
                             std::string command, std::optional<std::string> input = std::nullopt,
                             std::optional<milliseconds> limit = milliseconds(60000))
{
    auto op = run_remote(tools, target, std::move(command), std::move(input), limit);
    // The optional spares Result the need for a default constructor. The closure refers to op and
    // is itself used by the running coroutine, so both are named locals that live until get()
    // returns.
    auto boxed = [&]() -> asio::awaitable<std::optional<Result<RemoteOutput>>> { co_return co_await std::move(op); };
    return *asio::co_spawn(runtime.executor(), boxed(), asio::use_future).get();
}

RemoteTarget docker(const std::string& name)
{
    return RemoteTarget{RemoteKind::docker, name, {}, {}};
}

RemoteTarget wsl(const std::string& name)
{
    return RemoteTarget{RemoteKind::wsl, name, {}, {}};
}

class RemoteRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        sshd_ = test::shared_sshd(why);
        // A fatal failure in SetUp keeps the test body from running, so the bodies use sshd_
        // without checking it.
        ASSERT_NE(sshd_, nullptr) << why;
        tools_ = sshd_->tools();
        // The blocking runner of this program reads these tools.
        store_remote_tools(tools_);
    }

    std::string address() const { return sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()); }

    Runtime runtime_{Runtime::Threads{2, 1}};
    // Shared between tests and not owned by the fixture, whereas tools_ is a copy that a test may
    // copy again and alter.
    test::TestSshd* sshd_ = nullptr;
    RemoteTools tools_;
};

// Children of this process named `name`, zombies included.
int children_named(const std::string& name)
{
    int count = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are no process, and processes that ended since the listing, give no line
        // and are passed over.
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid …
        const auto close = line.rfind(')');
        // The name may itself hold spaces and parentheses, so it runs from the first opening one
        // to the last closing one: in "12 (a) b) S 7" it is "a) b".
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        // Skips the closing parenthesis and the space after it, which leaves "S 7" and the later
        // fields.
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        // Linux cuts this name to 15 characters, so a longer argument would match nothing.
        if (ppid == me && line.substr(open + 1, close - open - 1) == name)
            ++count;
    }
    return count;
}

bool no_children_named_soon(const std::string& name)
{
    // The killed child is reaped on a thread of its own: give it a bounded while.
    for (int i = 0; i < 400; ++i) {
        // Zombies count as children too, so success means the child was reaped and not merely
        // killed. The loop gives up after about 4 seconds.
        if (children_named(name) == 0)
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

std::size_t open_descriptors()
{
    // The listing itself holds a descriptor open while it counts, so compare two results of this
    // function rather than relying on one absolute number.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(RemoteRun, SshExitAndBigInputAreResults)
{
    auto exit3 = run_now(runtime_, tools_, sshd_->target(), "echo out; echo err >&2; exit 3");
    ASSERT_TRUE(exit3) << exit3.error().message;
    EXPECT_EQ(exit3->status, 3);
    EXPECT_EQ(exit3->stdout_bytes, "out\n");
    EXPECT_EQ(exit3->stderr_text, "err\n");

    // Random bytes cover NUL and invalid UTF-8, and the fixed seed makes a failure repeatable.
    std::string input(5 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : input)
        c = static_cast<char>(random());
    // The command fills stderr with 4 MiB before it reads any input. A runner that sent all input
    // first, or drained one stream after the other, would block here once the pipes were full.
    auto echoed = run_now(runtime_, tools_, sshd_->target(), "head -c 4194304 /dev/zero >&2; cat", input);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(echoed->status, 0);
    // Compared as a bool, so that a failure doesn't print megabytes of binary data.
    EXPECT_TRUE(echoed->stdout_bytes == input);
    // Only the beginning of a long stderr is kept.
    EXPECT_EQ(echoed->stderr_text.size(), remote_stderr_keep_bytes);
}

TEST_F(RemoteRun, SshFailuresAreExplained)
{
    RemoteTools wrong = tools_;
    wrong.config_file = sshd_->wrong_key_config().string();
    auto refused = run_now(runtime_, wrong, sshd_->target(), "true");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "сервер " + address() + " не пустил по ключу: настройте вход по ключу (ssh-copy-id "
                                           + address() + ") — пароли приложение не спрашивает");

    // A known-hosts file that remembers another key for this server.
    test::TempDir dir;
    test::write_file(dir / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + sshd_->foreign_host_key() + "\n");
    // The client file names its own known-hosts file and turns off the global one, so the keys
    // this machine already knows can't affect the outcome.
    test::write_file(dir / "client", "Host *\n  IdentityFile " + (sshd_->folder() / "id").string()
                                         + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (dir / "known_hosts").string()
                                         + "\n  GlobalKnownHostsFile /dev/null\n");
    RemoteTools changed = tools_;
    changed.config_file = (dir / "client").string();
    auto spoofed = run_now(runtime_, changed, sshd_->target(), "true");
    ASSERT_FALSE(spoofed);
    EXPECT_EQ(spoofed.error().message, "ключ сервера " + address()
                                           + " не совпадает с известным (~/.ssh/known_hosts) — проверьте, тот ли это сервер");

    RemoteTarget closed = sshd_->target();
    // Counts on nothing listening on port 1 of this machine.
    closed.port = 1;
    auto unreachable = run_now(runtime_, tools_, closed, "true");
    ASSERT_FALSE(unreachable);
    const std::string prefix = "нет связи с сервером " + closed.address() + ": ";
    ASSERT_EQ(unreachable.error().message.rfind(prefix, 0), 0u) << unreachable.error().message;
    // The reason after the prefix is bounded in characters, not bytes, as it may hold text outside
    // ASCII.
    EXPECT_LE(text::char_count(unreachable.error().message.substr(prefix.size())), 161u);
}

TEST_F(RemoteRun, SshTimeOutLeavesNothingBehind)
{
    auto late = run_now(runtime_, tools_, sshd_->target(), "sleep 30", std::nullopt, milliseconds(1000));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "сервер " + address() + " не ответил за 1 с");
    EXPECT_TRUE(no_children_named_soon("ssh"));

    // A descriptor or child kept per call shows after a score of calls as well as after a hundred.
    const std::size_t before = open_descriptors();
    // The baseline was taken after the timed-out call, so this comparison shows growth over the
    // twenty normal calls only.
    for (int i = 0; i < 20; ++i) {
        auto ran = run_now(runtime_, tools_, sshd_->target(), "true");
        ASSERT_TRUE(ran) << ran.error().message;
    }
    EXPECT_TRUE(no_children_named_soon("ssh"));
    EXPECT_EQ(open_descriptors(), before);
}

// Texts of any scalar values but NUL, weighted toward what a shell would make something of.
std::vector<std::string> random_texts(std::size_t count)
{
    static const std::vector<std::string> special{
        "'", "\"", "\\", "$", ";", "&", "|", "<", ">", "*", "?", "~", "!", "#", "(", ")", "{", "}", "`", " ", "\t", "\r",
        "\n", "-", "ж", "Ё", "$(", "'\\''", "%s"};
    // The fixed seed yields the same texts on each run, so a failing batch can be reproduced.
    std::mt19937 random(20261214);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        // About a quarter of the texts start with a dash, which a program could take for an
        // option.
        if (random() % 4 == 0)
            text += "-";
        // Between 0 and 23 pieces, so the empty text occurs as well.
        const std::size_t length = random() % 24;
        for (std::size_t k = 0; k < length; ++k) {
            // Of ten values, 0 to 5 pick a special piece, 6 and 7 a printable ASCII character from
            // 0x20 to 0x7E, and 8 and 9 any scalar value.
            const unsigned pick = random() % 10;
            if (pick < 6) {
                text += special[random() % special.size()];
            } else if (pick < 8) {
                text += static_cast<char>(0x20 + random() % 0x5F);
            } else {
                // The remainder is at most 0x10FFFE, so adding 1 gives 1 to 0x10FFFF: NUL is left
                // out, since it can't be part of a shell argument and separates the texts in the
                // output.
                char32_t value = 1 + random() % 0x10FFFF;
                // Surrogates have no valid UTF-8 form, so U+FFFD takes their place.
                if (value >= 0xD800 && value <= 0xDFFF)
                    value = 0xFFFD;
                text::append_utf8(text, value);
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

std::string printf_all(const std::vector<std::string>& texts, std::size_t from, std::size_t to)
{
    // The shell's printf repeats its format for each argument, so every text comes back with a NUL
    // behind it. The range is half open and must not be empty, as printf without arguments would
    // still print one NUL.
    std::string command = "printf '%s\\0'";
    for (std::size_t i = from; i < to; ++i)
        command += " " + sh_quote(texts[i]);
    return command;
}

std::string joined(const std::vector<std::string>& texts, std::size_t from, std::size_t to)
{
    std::string all;
    // Built with an explicit length, because appending the literal "\0" would add nothing.
    for (std::size_t i = from; i < to; ++i)
        all += texts[i] + std::string(1, '\0');
    return all;
}

TEST_F(RemoteRun, QuotedTextsComeBackByteExact)
{
    const auto texts = random_texts(5000);
    const RemoteTarget targets[] = {sshd_->target(), docker("web"), wsl("Ubuntu")};
    for (const RemoteTarget& target : targets) {
        // 5000 is a multiple of 500, so from + 500 never passes the end. Batches also keep the
        // command, which travels as a single string, well away from the system's limit on argument
        // length.
        for (std::size_t from = 0; from < texts.size(); from += 500) {
            auto out = run_now(runtime_, tools_, target, printf_all(texts, from, from + 500));
            ASSERT_TRUE(out) << out.error().message;
            ASSERT_EQ(out->status, 0) << out->stderr_text;
            ASSERT_TRUE(out->stdout_bytes == joined(texts, from, from + 500)) << target.address() << " from " << from;
        }
    }
    // And through a local sh with no runner in between.
    for (std::size_t from = 0; from < texts.size(); from += 500) {
        // Faults in the quoting itself show up here too, so a failure seen only in the loop above
        // points to the way a target passes the command on.
        auto op = run_process(CommandLine{"/bin/sh", {"-c", printf_all(texts, from, from + 500)}}, std::nullopt,
                              milliseconds(60000));
        auto boxed = [&]() -> asio::awaitable<std::optional<Result<ProcessOutput>>> { co_return co_await std::move(op); };
        auto out = *asio::co_spawn(runtime_.executor(), boxed(), asio::use_future).get();
        ASSERT_TRUE(out) << out.error().message;
        ASSERT_TRUE(out->stdout_bytes == joined(texts, from, from + 500)) << "local from " << from;
    }
}

TEST_F(RemoteRun, HostileFileNamesStayNames)
{
    const std::vector<std::string> names{"a'b; touch pwned", "$(touch pwned)", "`touch pwned`", "-rf", "*",
                                         "new\nline"};
    const RemoteTarget targets[] = {sshd_->target(), docker("web")};
    for (const RemoteTarget& target : targets) {
        test::TempDir dir;
        // The colon does nothing and the redirection creates the file, so no program gets to read
        // a name such as "-rf" as an option.
        std::string make = "cd " + sh_quote(dir.path().string());
        for (const auto& name : names)
            make += " && : > " + sh_quote(name);
        auto made = run_now(runtime_, tools_, target, make);
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_EQ(made->status, 0) << made->stderr_text;
        // One name holds a newline, so only NUL can separate the listed names.
        auto listed = run_now(runtime_, tools_, target, "cd " + sh_quote(dir.path().string()) + " && printf '%s\\0' *");
        ASSERT_TRUE(listed) << listed.error().message;
        std::vector<std::string> back;
        std::string_view rest = listed->stdout_bytes;
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            back.emplace_back(rest.substr(0, end));
            // A last piece without a NUL consumes the rest, which ends the loop.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        // The shell orders a glob by its locale, so both lists are sorted the same way before
        // comparing.
        std::sort(back.begin(), back.end());
        auto expected = names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(back, expected) << target.address();
        // A name run as a command would leave this file in the target folder, or in the test's own
        // working folder if it ran outside the cd.
        EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
        EXPECT_FALSE(std::filesystem::exists("pwned"));
    }
}

TEST_F(RemoteRun, DockerAndWslFailuresAreExplained)
{
    struct Row {
        const char* name;
        RemoteTarget target;
        const char* command;
        std::string error;  // empty: a result
        int status;
    };
    // The row "no sh words, exit 2" prints Docker's own complaint from a command that did run: the
    // text alone must not turn its status into an error. Likewise a plain exit 1 with empty stderr
    // stays a result for both docker and wsl.
    const Row rows[] = {
        {"no sh", docker("nosh"), "true", "в контейнере nosh нет оболочки sh — с таким контейнером работать нельзя", 0},
        {"no sh words, exit 2", docker("web"),
         "echo 'exec: \"sh\": executable file not found in $PATH' >&2; exit 2", "", 2},
        {"no container", docker("ghost"), "true", "контейнера ghost нет — проверьте имя (docker ps)", 0},
        {"stopped", docker("stopped"), "true", "контейнер stopped остановлен — запустите его (docker start stopped)", 0},
        {"exit 1, empty stderr", docker("web"), "exit 1", "", 1},
        {"no distribution", wsl("nope"), "true", "дистрибутива WSL «nope» нет — посмотрите список командой wsl -l -v", 0},
        {"wsl command fails", wsl("Ubuntu"), "exit 1", "", 1},
    };
    for (const Row& row : rows) {
        auto out = run_now(runtime_, tools_, row.target, row.command);
        if (row.error.empty()) {
            ASSERT_TRUE(out) << row.name << ": " << out.error().message;
            EXPECT_EQ(out->status, row.status) << row.name;
        } else {
            ASSERT_FALSE(out) << row.name;
            EXPECT_EQ(out.error().message, row.error) << row.name;
        }
    }

    {
        // The block ends the variable's life, so the calls below meet a working docker again.
        test::ScopedEnv down("DOCKER_FAKE", "down");
        auto out = run_now(runtime_, tools_, docker("web"), "true");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, "Docker не запущен — запустите службу Docker (sudo systemctl start docker) и повторите");
    }

    auto hung = run_now(runtime_, tools_, docker("hang"), "true", std::nullopt, milliseconds(1000));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message,
              "контейнер hang не ответил за 1 с — если Docker завис, перезапустите службу Docker (sudo systemctl restart docker)");

    RemoteTools missing = tools_;
    missing.docker = "/nonexistent/docker";
    auto absent = run_now(runtime_, missing, docker("web"), "true");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message,
              "не запустился docker: No such file or directory — нужен Docker (в Debian и Ubuntu — пакет docker.io)");
}

TEST_F(RemoteRun, BareContainerHasOnlyItsFewTools)
{
    // The loop echoes the names it finds in the order given, so "cat" alone means the other four
    // are absent. A find without -printf and no find at all both end in "no-printf".
    auto out = run_now(runtime_, tools_, docker("mini"),
                       "for t in stat uname git rg cat; do command -v $t >/dev/null && echo $t; done; "
                       "find . -maxdepth 0 -printf x 2>/dev/null || echo no-printf");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "cat\nno-printf\n");
}

TEST_F(RemoteRun, OutputPastTheCapStopsTheCommand)
{
    // 2 * 1024 * 1024 is 2097152, the number in the first row; the second row asks for 2097153 and
    // has to fail.
    constexpr std::size_t cap = std::size_t{2} * 1024 * 1024;
    const auto run_async = [&](const std::string& command) {
        // Calls run_remote directly because run_now has no parameter for the cap.
        auto op = run_remote(tools_, docker("web"), command, std::nullopt, milliseconds(60000), cap);
        auto boxed = [&]() -> asio::awaitable<std::optional<Result<RemoteOutput>>> { co_return co_await std::move(op); };
        return *asio::co_spawn(runtime_.executor(), boxed(), asio::use_future).get();
    };
    // The start marker line rides on stdout too; only what the command printed counts.
    for (const auto& [name, command, fits] : {
             std::tuple{"exactly the cap", std::string("head -c 2097152 /dev/zero"), true},
             std::tuple{"one byte more", std::string("head -c 2097153 /dev/zero"), false},
             std::tuple{"far more", std::string("head -c 3000000 /dev/zero"), false},
         }) {
        SCOPED_TRACE(name);
        // Both runners get the same command and must agree on the result or on the message.
        for (auto out : {run_async(command), run_remote_blocking(docker("web"), command, std::nullopt, cap)}) {
            if (fits) {
                ASSERT_TRUE(out) << out.error().message;
                EXPECT_EQ(out->stdout_bytes.size(), cap);
            } else {
                ASSERT_FALSE(out);
                EXPECT_EQ(out.error().message, "ответ от web больше 2 МБ — команда остановлена");
            }
        }
    }
}

TEST_F(RemoteRun, BlockingCallsMayKeepTheFirstBytes)
{
    constexpr std::size_t cap = std::size_t{2} * 1024 * 1024;
    // The viewer's way: the child is stopped at the cap, however long it would go on.
    auto stopped = run_remote_blocking(docker("web"), "head -c 3000000 /dev/zero; sleep 1000", std::nullopt, cap,
                                       OverCap::stop);
    ASSERT_TRUE(stopped) << stopped.error().message;
    // Stopping at the cap is a success here, and cut is what tells the caller that the output is
    // incomplete.
    EXPECT_TRUE(stopped->cut);
    EXPECT_EQ(stopped->stdout_bytes.size(), cap);
    // Nothing but zeros was printed, so any other byte would be start marker text that slipped
    // into the output.
    EXPECT_EQ(stopped->stdout_bytes.find_first_not_of('\0'), std::string::npos);

    // Read to the end, keeping the beginning: the command finishes and its status counts.
    auto kept = run_remote_blocking(docker("web"), "head -c 3000000 /dev/zero; echo done >&2; exit 5", std::nullopt,
                                    cap, OverCap::keep_first);
    ASSERT_TRUE(kept) << kept.error().message;
    // Of 3000000 bytes the last 902848 are read and dropped, which lets the command go on to its
    // echo and its exit status.
    EXPECT_TRUE(kept->cut);
    EXPECT_EQ(kept->status, 5);
    EXPECT_EQ(kept->stderr_text, "done\n");

    auto whole = run_remote_blocking(docker("web"), "printf small", std::nullopt, cap, OverCap::stop);
    ASSERT_TRUE(whole) << whole.error().message;
    // Output below the cap isn't marked as cut, even in the mode that stops the child.
    EXPECT_FALSE(whole->cut);
    EXPECT_EQ(whole->stdout_bytes, "small");
}

TEST_F(RemoteRun, BlockingRunnerUsesTheStoredTools)
{
    auto out = run_remote_blocking(sshd_->target(), "printf 'a\\nb'; echo oops >&2; exit 4");
    ASSERT_TRUE(out) << out.error().message;
    // The output has no final newline, and none may be added.
    EXPECT_EQ(out->stdout_bytes, "a\nb");
    EXPECT_EQ(out->stderr_text, "oops\n");
    EXPECT_EQ(out->status, 4);

    auto stopped = run_remote_blocking(docker("stopped"), "true");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "контейнер stopped остановлен — запустите его (docker start stopped)");

    auto hung = run_remote_blocking(docker("hang"), "true", milliseconds(1000));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message,
              "контейнер hang не ответил за 1 с — если Docker завис, перезапустите службу Docker (sudo systemctl restart docker)");

    RemoteTools missing = tools_;
    missing.ssh = "/nonexistent/ssh";
    // This variant takes its tools as an argument, so the broken path never enters the store that
    // other calls read.
    auto absent = run_remote_blocking_with(missing, sshd_->target(), "true");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "не запустился ssh: No such file or directory");
}

// The far side's kill after a time-out is started before the call returns: what happens to
// this process's environment afterwards (a test's fixture changing it, the program going on)
// is never read by a thread the call left behind.
TEST_F(RemoteRun, FarSideKillAfterATimeOutStartsBeforeTheCallReturns)
{
    test::TempDir dir;
    // Held in an optional so the value can be replaced in the middle of the test, when the call
    // has returned.
    std::optional<test::ScopedEnv> log(std::in_place, "DOCKER_FAKE_LOG", (dir / "calls").string());
    auto hung = run_remote_blocking(docker("hang"), "true", milliseconds(500));
    ASSERT_FALSE(hung);
    // emplace destroys the old value before it sets the new one. A kill started only from here on
    // would inherit the new path and write to "late" instead of "calls".
    log.emplace("DOCKER_FAKE_LOG", (dir / "late").string());
    const std::string kill_mark = "/proc/[0-9]*";
    const auto logged = [&] {
        // Either sign ends the wait, so a late kill fails the checks below at once instead of
        // after the full 30 seconds.
        return test::read_file(dir / "calls").find(kill_mark) != std::string::npos || std::filesystem::exists(dir / "late");
    };
    for (int i = 0; i < 3000 && !logged(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_NE(test::read_file(dir / "calls").find(kill_mark), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "late"));
}

TEST_F(RemoteRun, IdenticalReadOnlyCallsShareOneProcess)
{
    test::TempDir dir;
    test::ScopedEnv log("DOCKER_FAKE_LOG", (dir / "calls").string());
    SingleFlight flights;
    Timing timing;
    // Both the limit and the expected message come from this one second: 1000 ms divided by 1000
    // gives the "1" in the text.
    timing.remote_panel_read_limit = std::chrono::seconds(1);
    const milliseconds limit = timing.remote_panel_read_limit;
    std::latch ready(20);
    std::vector<std::string> errors(20);
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            // The latch releases all twenty threads together, so their calls overlap while the
            // first one hangs. A call arriving after that one had ended would start a process of
            // its own.
            ready.arrive_and_wait();
            auto out = flights.run("git_status web", [&] { return run_remote_blocking(docker("hang"), "true", limit); });
            // Each thread writes only its own element, so the vector needs no lock, and it is read
            // after every thread was joined.
            errors[i] = out ? "ran" : out.error().message;
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& error : errors)
        EXPECT_EQ(error, "контейнер hang не ответил за " + std::to_string(limit.count() / 1000)
                             + " с — если Docker завис, перезапустите службу Docker (sudo systemctl restart docker)");
    const std::string calls = test::read_file(dir / "calls");
    // Each run exports its far-side tag once; the kills of the far side after the time-out
    // (which may be logged by now) carry none.
    const std::string run = "export " + std::string(far_side_tag_variable) + "=";
    std::size_t started = 0;
    // Searching on from at + 1 counts each occurrence once.
    for (auto at = calls.find(run); at != std::string::npos; at = calls.find(run, at + 1))
        ++started;
    EXPECT_EQ(started, 1u);
}

// The processes of this machine whose working folder is `folder` or inside it.
std::vector<pid_t> processes_working_in(const std::filesystem::path& folder)
{
    std::vector<pid_t> found;
    const std::string prefix = folder.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only names made of digits are processes; the check also keeps stoi from throwing.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", error).string();
        // A link that can't be read, as for another user's process or one that has just ended, is
        // skipped. The added slash keeps "/tmp/ab" from counting as inside "/tmp/a".
        if (!error && (cwd == prefix || cwd.starts_with(prefix + "/")))
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

bool none_working_in_soon(const std::filesystem::path& folder)
{
    // Up to 30 seconds, because the far side's processes are ended by a separate step that may
    // still be under way when the call returns.
    for (int i = 0; i < 3000; ++i) {
        if (processes_working_in(folder).empty())
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// A command that outlives its time-out, or whose caller is cancelled, is ended on the far side
// as well: ending the local ssh alone leaves a `cat` of a pipe or a hook's `sleep` running on
// the target for ever. The test's target is this machine, so its process table is the far one.
TEST_F(RemoteRun, TimeOutAndCancelEndTheFarSideToo)
{
    enum class Way { async_limit, async_cancel, blocking_limit };
    struct Row {
        const char* name;
        Way way;
        std::string command;  // run in the row's folder, which holds the pipe `fifo`
    };
    // Opening a pipe that has no writer blocks for good, so these commands can't end by
    // themselves. In the last row setsid moves the sleep out of the process group, where a kill
    // aimed at the group would miss it.
    const Row rows[] = {
        {"attachment read: cat of a pipe", Way::async_limit, "cat -- fifo"},
        {"search: rg of a pipe", Way::async_limit, "rg -- x fifo"},
        {"cancelled read: cat of a pipe", Way::async_cancel, "cat -- fifo"},
        {"file viewer: cat of a pipe", Way::blocking_limit, "cat -- fifo"},
        {"git change run: a hook that hangs", Way::blocking_limit,
         "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x"},
        {"a child that leaves the group", Way::async_limit, "setsid sleep 600 & cat -- fifo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(std::system(("git init -q " + sh_quote(dir.path().string())).c_str()), 0);
        test::write_file(dir / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexec sleep 600\n");
        // git ignores a hook that isn't executable, and the commit would then finish at once.
        std::filesystem::permissions(dir / ".git" / "hooks" / "pre-commit", std::filesystem::perms::owner_all);
        // The file "started" proves that the command ran; without it, a call that failed early
        // would look like a complete clean-up.
        const std::string command = "cd " + sh_quote(dir.path().string()) + " && touch started && " + row.command;
        Result<RemoteOutput> out = Error("");
        if (row.way == Way::blocking_limit) {
            out = run_remote_blocking(sshd_->target(), command, milliseconds(1500));
        } else if (row.way == Way::async_limit) {
            out = run_now(runtime_, tools_, sshd_->target(), command, std::nullopt, milliseconds(1500));
        } else {
            // A cancellation signal must not be emitted while the coroutine uses its slot on
            // another thread. Running the coroutine and posting emit on one strand keeps them
            // apart.
            auto strand = asio::make_strand(runtime_.executor());
            asio::cancellation_signal cancel;
            // Without a limit, only the cancellation can end this call.
            auto op = run_remote(tools_, sshd_->target(), command, std::nullopt, std::nullopt);
            auto boxed = [&]() -> asio::awaitable<std::optional<Result<RemoteOutput>>> {
                co_return co_await std::move(op);
            };
            auto done = asio::co_spawn(strand, boxed(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
            // Cancelling before the far side has a process in the folder would test nothing, so
            // the loop waits for one first.
            for (int i = 0; i < 3000 && processes_working_in(dir.path()).empty(); ++i)
                std::this_thread::sleep_for(milliseconds(10));
            asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
            try {
                // A cancelled coroutine may end in an exception, which get() rethrows; it is
                // turned into an Error so that all three ways share the checks below.
                out = *done.get();
            } catch (const std::exception& ex) {
                out = Error(ex.what());
            }
        }
        EXPECT_FALSE(out);
        EXPECT_TRUE(std::filesystem::exists(dir / "started")) << "the command never ran";
        EXPECT_TRUE(none_working_in_soon(dir.path())) << "still running on the far side";
        // After a failed check this ends what is left, so no process outlives the test. When the
        // check passed there is nothing to kill.
        for (pid_t left : processes_working_in(dir.path()))
            ::kill(left, SIGKILL);
    }
}

TEST(RemoteRunBanner, LoginTextBeforeTheCommandIsDropped)
{
    std::string why;
    // Needs a server of its own, as the greeting is part of the server's configuration.
    // ForceCommand prints it first and then runs the command the client asked for.
    auto sshd = test::TestSshd::start("ForceCommand echo Welcome!; eval \"$SSH_ORIGINAL_COMMAND\"", why);
    ASSERT_TRUE(sshd) << why;
    test::TempDir dir;
    // These bytes are not valid UTF-8, so a greeting left in front or any text conversion on the
    // way would change the result.
    test::write_file(dir / "f", "\xFF\xFE\x80");
    Runtime runtime{Runtime::Threads{2, 1}};
    auto out = run_now(runtime, sshd->tools(), sshd->target(), "cat -- " + sh_quote((dir / "f").string()));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "\xFF\xFE\x80");
}

}  // namespace
}  // namespace kavra::workspace
