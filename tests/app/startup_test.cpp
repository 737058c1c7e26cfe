/*
 * Checks the steps around the program's start and exit: reading the relaunch marker and turning
 * it, with the arguments, into start flags; building the configuration on a thread with a large
 * stack; registering the first states; and shutting down in order. The marker flows from
 * consume_relaunch_marker into make_start_flags, and the configuration from build_app_config into
 * register_first_states, whose version ends up in the user agents. Exit depends on a ShutdownSteps
 * state being managed by the app beforehand. The site address parser is checked at the end.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "host/app.hpp"
#include "host/main_queue.hpp"
#include "core/runtime.hpp"
#include "llm/llm_runs.hpp"
#include "llm/provider_http.hpp"
#include "site/api.hpp"
#include "site/webview_downloads.hpp"
#include "host/app_config.hpp"
#include "support/temp_dir.hpp"
#include "support/version_form.hpp"
#include "workspace/terminals.hpp"

namespace kavra::app {

using host::App;
using host::AppConfig;
using host::Desktop;
using host::MainQueue;
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// Gives a file a chosen age by setting its access and modification times. A failed ASSERT here
// returns from this helper alone; the calling test is marked as failed but runs on.
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when)
{
    auto since = when.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec times[2];
    // utimensat wants whole seconds and the nanoseconds left over, so 10.25 s since the epoch
    // becomes {10, 250000000}.
    times[0] = times[1] = {static_cast<time_t>(secs.count()),
                           static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RelaunchMarkerTest, IsAlwaysDeletedAndCountsOnlyWhenFreshAndValid)
{
    struct Row {
        const char* name;
        std::string content;
        std::chrono::seconds age;  // negative: dated in the future
        bool used;
        bool hidden;
        // nullopt means that no marker was used; a used marker without a string version gives an
        // empty string instead.
        std::optional<std::string> version;
    } rows[] = {
        {"fresh hidden", R"({"hidden":true,"version":"1.2.3"})", 599s, true, true, "1.2.3"},
        {"exactly 600 s", R"({"hidden":true,"version":"1.2.3"})", 600s, false, false, std::nullopt},
        {"older", R"({"hidden":true})", 3600s, false, false, std::nullopt},
        {"in the future", R"({"hidden":true})", -5s, false, false, std::nullopt},
        {"not JSON", "{hidden:", 1s, false, false, std::nullopt},
        {"invalid UTF-8", "\"\xff\"", 1s, false, false, std::nullopt},
        {"empty array", "[]", 1s, true, false, ""},
        {"string true", R"({"hidden":"true"})", 1s, true, false, ""},
        {"number version", R"({"hidden":false,"version":3})", 1s, true, false, ""},
        {"a number", "42", 1s, true, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto path = dir / ".relaunch.json";
        write_file(path, row.content);
        // Taken once and used both for the file's date and for the check, so the ages are exact:
        // 599 s is inside the 600 s limit and exactly 600 s is already outside. A second clock
        // reading would blur that edge.
        auto now = std::chrono::system_clock::now();
        set_mtime(path, now - row.age);
        auto marker = consume_relaunch_marker(path, now, 600s);
        EXPECT_EQ(marker.used, row.used);
        EXPECT_EQ(marker.hidden, row.hidden);
        EXPECT_EQ(marker.version, row.version);
        // Holds for the rejected rows too, so a stale or broken marker cannot affect a later
        // start.
        EXPECT_FALSE(std::filesystem::exists(path));

        // The arguments hold no --hidden, so a hidden flag here can come from the marker alone.
        auto flags = make_start_flags(std::vector<std::string>{"kavra"}, marker);
        EXPECT_EQ(flags.hidden, row.hidden);
        EXPECT_EQ(flags.relaunched, row.used);
        EXPECT_EQ(flags.version, row.version);
    }
}

TEST(RelaunchMarkerTest, NoPathOrNoFileMeansNoMarker)
{
    auto none = consume_relaunch_marker(std::nullopt, std::chrono::system_clock::now(), 600s);
    EXPECT_FALSE(none.used);
    TempDir dir;
    auto missing = consume_relaunch_marker(dir / ".relaunch.json", std::chrono::system_clock::now(), 600s);
    EXPECT_FALSE(missing.used);
}

TEST(StartFlagsTest, HiddenOnlyForTheExactArgument)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool hidden;
    } rows[] = {
        {"none", {"kavra"}, false},
        {"first", {"kavra", "--hidden"}, true},
        {"anywhere", {"kavra", "kavra://open/x", "--hidden"}, true},
        {"letter case", {"kavra", "--Hidden"}, false},
        {"appended", {"kavra", "--hidden=1"}, false},
        {"program path itself", {"--hidden"}, true},
    };
    // The match is exact and case-sensitive, and covers the whole list: even the first entry,
    // normally the program's path, counts.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(make_start_flags(row.args, RelaunchMarker{}).hidden, row.hidden);
    }
    RelaunchMarker hidden_marker{true, true, "2.0"};
    EXPECT_TRUE(make_start_flags(std::vector<std::string>{"kavra"}, hidden_marker).hidden);
}

TEST(StartupTest, BuildsTheConfigurationOnAnEightMegabyteStack)
{
    // Filled in by the callback from the thread it runs on. If reading the attributes fails, the
    // ASSERT leaves the callback, this stays 0 and the size check below fails.
    std::size_t stack = 0;
    ASSERT_TRUE(run_with_stack(config_thread_stack_bytes, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }));
    EXPECT_GE(stack, 8u * 1024 * 1024);
    AppConfig config = build_app_config();
    EXPECT_TRUE(test::is_dotted_version(config.version)) << config.version;
    EXPECT_EQ(config.identifier, "app.kavra.desktop");
}

// What the program calls itself on the wire: the built version in both clients' user agents.
TEST(StartupTest, UserAgentsCarryTheBuiltVersion)
{
    Runtime runtime(Runtime::Threads{1, 1});
    App app(runtime, std::make_shared<MainQueue>());
    register_first_states(app, build_app_config(), "https://example.test/");
    const std::string agent = app.state<site::Api>().user_agent();
    const std::string_view prefix = "Kavra-Desktop/";
    const std::string_view suffix = " (Linux)";
    ASSERT_TRUE(agent.starts_with(prefix) && agent.ends_with(suffix)) << agent;
    // Both ends were checked above, so the unsigned subtraction cannot wrap. For
    // "Kavra-Desktop/9.8.7 (Linux)" it is 27 - 14 - 8 = 5 characters, "9.8.7".
    const std::string version = agent.substr(prefix.size(), agent.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(test::is_dotted_version(version)) << agent;
    EXPECT_EQ(app.state<llm::ProviderHttp>().user_agent(), agent);
}

TEST(StartupTest, RegistersTheFirstSixStatesInOrder)
{
    Runtime runtime(Runtime::Threads{1, 1});
    App app(runtime, std::make_shared<MainQueue>());
    register_first_states(app, AppConfig{.version = "9.8.7"}, "https://example.test/");
    // The whole list is compared, so a missing, extra or swapped state fails the test.
    std::vector<std::type_index> expected = {
        typeid(site::Api), typeid(site::Downloads), typeid(llm::ProviderHttp),
        typeid(llm::LlmRuns), typeid(agent::Agent), typeid(workspace::Terminals),
    };
    EXPECT_EQ(app.registration_order(), expected);
    EXPECT_EQ(app.state<site::Api>().site(), "https://example.test/");
    EXPECT_EQ(app.state<site::Api>().user_agent(), "Kavra-Desktop/9.8.7 (Linux)");
    EXPECT_EQ(app.state<llm::ProviderHttp>().user_agent(), "Kavra-Desktop/9.8.7 (Linux)");
}

TEST(StartupTest, ExitClosesTheBrowserBeforeStoppingMcpServers)
{
    Runtime runtime(Runtime::Threads{2, 1});
    App app(runtime, std::make_shared<MainQueue>());
    on_exit(app);  // nothing registered: returns at once

    std::mutex mutex;
    std::vector<std::string> order;
    auto steps = std::make_shared<ShutdownSteps>();
    // The short timer makes closing the browser finish later than it starts: an on_exit that
    // launched it without waiting would record "mcp" first.
    steps->close_browser = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Taken after the wait, so the lock is not held while the coroutine is suspended. It
        // guards the list because the two steps may run on different threads.
        std::lock_guard lock(mutex);
        order.push_back("browser");
    };
    steps->stop_mcp_servers = [&] {
        std::lock_guard lock(mutex);
        order.push_back("mcp");
    };
    app.manage(steps);
    on_exit(app);
    EXPECT_EQ(order, (std::vector<std::string>{"browser", "mcp"}));
}

TEST(SiteAddressTest, AcceptsOnlyASiteRoot)
{
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {
        {"https://kavra.app/", true}, {"https://kavra.app", false},        {"ftp://kavra.app/", false},
        {"http://kavra.app/", false}, {"http://127.0.0.1:8080/", true},    {"https:///", false},
        {"https://a@b/", false},      {"https://kavra.app/base/", true},
    };
    // Accepted are https addresses ending in a slash, with a path such as /base/ allowed, and
    // plain http for 127.0.0.1. A missing final slash, an empty host or a user name before the
    // host is refused.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = site::parse_site_address(row.text);
        EXPECT_EQ(parsed.has_value(), row.ok);
        if (!parsed.has_value()) {
            EXPECT_EQ(parsed.error().message, "адрес сайта");
        }
    }
}

}  // namespace
}  // namespace kavra::app
