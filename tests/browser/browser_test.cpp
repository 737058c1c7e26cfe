#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "browser/browser.hpp"
#include "browser/browser_test_support.hpp"
#include "browser/cdp.hpp"
#include "core/child_process.hpp"
#include "support/fake_devtools_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::browser {
namespace {

using test::FakeDevtoolsServer;
using namespace std::chrono_literals;

// A stand-in browser: notes its pid and arguments beside the profile, then joins its DevTools
// pipe (descriptors 3 and 4) to the fake peer at FAKE_PEER_PORT; or exits at once when
// FAKE_EXIT is set, or holds the pipe without a word when FAKE_SILENT is.
const std::string fake_browser_script = R"(#!/bin/bash
for a in "$@"; do case "$a" in --user-data-dir=*) profile="${a#--user-data-dir=}";; esac; done
echo $$ > "$profile/../pid"
printf '%s\n' "$@" > "$profile/../args"
[ -n "$FAKE_EXIT" ] && exit 3
[ -n "$FAKE_SILENT" ] && exec /bin/sleep 600
)" + FakeDevtoolsServer::bridge_script("FAKE_PEER_PORT");

bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t read_pid(const std::filesystem::path& file)
{
    const std::string text = test::read_file(file);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

asio::awaitable<Result<void>> launch_locked(Browser& browser)
{
    auto held = co_await browser.acquire();
    co_return co_await browser.launch();
}

asio::awaitable<bool> is_live(Browser& browser)
{
    auto held = co_await browser.acquire();
    browser.drop_if_dead();
    co_return browser.live().has_value();
}

class BrowserLaunchTest : public ::testing::Test {
protected:
    BrowserLaunchTest()
    {
        std::filesystem::create_directories(bin / "");
        test::write_file(bin / "chromium", fake_browser_script);
        std::filesystem::permissions(bin / "chromium", std::filesystem::perms::owner_all);
        // A browser that answers gets seconds, whatever else the machine is doing; the silent
        // one's test shortens the wait for itself.
        timing.browser_port_wait = 5s;
        timing.browser_port_poll = 20ms;
        timing.browser_reply_wait = 2s;
    }

    Result<void> launch(Browser& browser) { return test::run_task(runtime, launch_locked(browser)); }

    Runtime runtime{Runtime::Threads{2, 1}};
    test::TempDir home;
    std::filesystem::path bin = home / "bin";
    test::ScopedEnv path{"PATH", (home / "bin").string()};
    Timing timing;
};

// A browser only in the current folder, or below it, is not one of PATH's: an empty or relative
// entry names a folder that depends on where the program was started.
TEST_F(BrowserLaunchTest, NoBrowserOnPathIsNamedInTheText)
{
    std::filesystem::create_directories(home / "rel");
    std::filesystem::copy_file(bin / "chromium", home / "rel" / "chromium");
    std::filesystem::rename(bin / "chromium", home / "chromium");
    test::ScopedCurrentFolder here(home.path());
    const std::string rows[] = {
        bin.string(), "", ":" + bin.string(), bin.string() + "::/nonexistent", bin.string() + ":",
        ".:" + bin.string(), "rel", "./rel",
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE("PATH=" + row);
        test::ScopedEnv search("PATH", row);
        Browser browser(home / "browser", timing, runtime);
        auto launched = launch(browser);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().message,
                  "не найден браузер: установите Google Chrome, Microsoft Edge, Brave или Яндекс Браузер");
        EXPECT_FALSE(std::filesystem::exists(home / "browser" / "pid")) << "the planted browser ran";
        std::filesystem::remove(home / "browser" / "pid");
    }
}

TEST_F(BrowserLaunchTest, BrowserThatNeverAnswersFailsAndIsGone)
{
    struct Row {
        const char* name;
        const char* variable;
        std::string text;
    };
    const Row rows[] = {
        {"exits at once", "FAKE_EXIT", "не удалось подключиться к браузеру: браузер закрылся"},
        {"holds its pipe silent", "FAKE_SILENT",
         "не удалось подключиться к браузеру: браузер не ответил за 0.3 с (Browser.getVersion)"},
    };
    timing.browser_port_wait = 300ms;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnv set(row.variable, "1");
        Browser browser(home / "browser", timing, runtime);
        auto launched = launch(browser);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().message, row.text);
        const pid_t pid = read_pid(home / "browser" / "pid");
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(test::poll_until([&] { return process_gone(pid); }));
        EXPECT_FALSE(test::run_task(runtime, is_live(browser)));
        std::filesystem::remove(home / "browser" / "pid");
    }
}

class BrowserOnFakeServerTest : public BrowserLaunchTest {
protected:
    BrowserOnFakeServerTest()
        : server([](const std::string&, std::uint64_t id) {
              return FakeDevtoolsServer::Answer{
                  {R"({"id":)" + std::to_string(id) + R"(,"result":{"sessionId":"S","targetId":"T"}})"}};
          })
    {
    }

    FakeDevtoolsServer server;
    test::ScopedEnv peer{"FAKE_PEER_PORT", std::to_string(server.port())};
};

// The browser gets its DevTools on descriptors 3 and 4 and no port: the launch's first command
// (number 1) goes down the pipe, and its answer makes the browser live.
TEST_F(BrowserOnFakeServerTest, LaunchDrivesTheBrowserOverItsPipe)
{
    Browser browser(home / "browser", timing, runtime);
    auto launched = launch(browser);
    ASSERT_TRUE(launched) << launched.error().message;
    EXPECT_TRUE(test::run_task(runtime, is_live(browser)));
    EXPECT_EQ(server.connections(), 1);
    ASSERT_TRUE(server.wait_received(1));
    EXPECT_EQ(server.received().front(), R"({"id":1,"method":"Browser.getVersion","params":{}})");

    const std::string args = test::read_file(home / "browser" / "args");
    EXPECT_NE(args.find("\n--remote-debugging-pipe\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("--remote-debugging-port"), std::string::npos) << args;
    EXPECT_EQ(args.find("--remote-debugging-address"), std::string::npos) << args;
}

TEST_F(BrowserOnFakeServerTest, IdleWatchClosesOnlyAfterTheLimit)
{
    timing.browser_idle_tick = 20ms;
    auto offset = std::make_shared<std::atomic<long long>>(0);
    const auto base = std::chrono::steady_clock::now();
    auto browser = std::make_shared<Browser>(home / "browser", timing, runtime, [offset, base] {
        return base + std::chrono::seconds(offset->load());
    });
    auto launched = launch(*browser);
    ASSERT_TRUE(launched) << launched.error().message;
    const pid_t pid = read_pid(home / "browser" / "pid");
    std::weak_ptr<Browser> watched = browser;
    asio::co_spawn(runtime.executor(), browser_idle_watch(watched), asio::detached);

    offset->store(599);
    const auto seen = browser->idle_checks();
    ASSERT_TRUE(test::poll_until([&] { return browser->idle_checks() >= seen + 2; }));
    EXPECT_TRUE(test::run_task(runtime, is_live(*browser)));
    EXPECT_FALSE(process_gone(pid));

    offset->store(601);
    EXPECT_TRUE(test::poll_until([&] { return process_gone(pid); }));
    EXPECT_FALSE(test::run_task(runtime, is_live(*browser)));
    // The close asked the browser to close first.
    const auto received = server.received();
    ASSERT_FALSE(received.empty());
    EXPECT_NE(received.back().find("\"Browser.close\""), std::string::npos);
}

TEST_F(BrowserOnFakeServerTest, DeadBrowserIsDroppedBeforeTheNextUse)
{
    Browser browser(home / "browser", timing, runtime);
    auto launched = launch(browser);
    ASSERT_TRUE(launched) << launched.error().message;
    const pid_t pid = read_pid(home / "browser" / "pid");
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    EXPECT_TRUE(test::poll_until([&] { return !test::run_task(runtime, is_live(browser)); }));
}

// The browser is started with a death signal, so a program that dies (a crash, a SIGKILL)
// takes its browser along: here the starting thread ends while the child runs.
TEST(BrowserDeathSignal, ChildDiesWithTheThreadThatStartedIt)
{
    process::ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"600"};
    spec.discard_output = true;
    spec.die_with_parent = true;
    std::unique_ptr<process::ChildProcess> child;
    std::thread([&] {
        auto started = process::ChildProcess::start(spec);
        ASSERT_TRUE(started) << started.error().message;
        child = std::move(started).value();
        // The signal is set just before the program's exec: the thread stays until then.
        const auto cmdline = "/proc/" + std::to_string(child->pid()) + "/cmdline";
        ASSERT_TRUE(test::poll_until([&] { return test::read_file(cmdline).rfind(std::string("/bin/sleep\0", 11), 0) == 0; }));
    }).join();
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::poll_until([&] { return child->has_exited(); }));
    EXPECT_EQ(child->reap(), 128 + SIGKILL);
}

}  // namespace
}  // namespace kavra::browser
