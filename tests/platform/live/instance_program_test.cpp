// The real program as one instance per user: a second start with the same home hands its
// arguments over and ends with 0 (with or without a display), the running program brings its
// main window forward and opens only a single link of its own scheme; a first start's link
// reaches the page once; the desktop's own `gio open` finds the program through the entry it
// registered. Needs a display (run under xvfb-run); a window manager of the test's own makes
// "active" mean what it means on a desktop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kavra::test::instance_program_checks {
namespace {

namespace fs = std::filesystem;

enum class WithDisplay { yes, no };

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The environment Program gives the program it starts, for `home`: a later start with this
// environment is the same user's start of the same program.
std::vector<std::string> program_environment(const fs::path& home, WithDisplay display)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view item(*entry);
        if (item.starts_with("HOME=") || item.starts_with("KAVRA_HOME=") || item.starts_with("XDG_CONFIG_HOME=")
            || item.starts_with("XDG_DATA_HOME=") || item.starts_with("XDG_RUNTIME_DIR=")
            || item.starts_with("ASAN_OPTIONS=") || (display == WithDisplay::no && item.starts_with("DISPLAY=")))
            continue;
        env.emplace_back(item);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / ".run").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
}

// Runs `args` (a program from PATH first) with `env` to its end, output appended to `log`;
// the exit status, or -1 when it had to be killed (the bound only ends a broken run).
int run_to_end(std::vector<std::string> args, std::vector<std::string> env, const fs::path& log)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// openbox with a configuration of its own: no key or mouse bindings, new windows focused, and
// its own HOME so nothing of the machine's user reaches it.
class WindowManager {
public:
    WindowManager()
    {
        const fs::path rc = home_ / "rc.xml";
        write_file(rc, openbox_keyless_config);
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view item(*entry);
            if (!item.starts_with("HOME=") && !item.starts_with("XDG_CONFIG_HOME="))
                env.emplace_back(item);
        }
        env.push_back("HOME=" + home_.path().string());
        env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
        std::vector<char*> envp;
        for (auto& item : env)
            envp.push_back(item.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {"openbox", "--sm-disable", "--config-file", rc.string()};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const fs::path log = home_ / "openbox.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, "openbox", &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~WindowManager()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // True once openbox has announced itself on the root window: from then on it manages
    // every window mapped.
    bool managing() const
    {
        if (pid_ <= 0)
            return false;
        std::string check = command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
        auto at = check.find("# ");
        if (at == std::string::npos)
            return false;
        std::string id = first_line(check.substr(at + 2));
        return command_output("xprop -id " + id + " _NET_WM_NAME 2>/dev/null").find("\"Openbox\"") != std::string::npos;
    }

private:
    TempDir home_;
    pid_t pid_ = -1;
};

class InstanceProgramTest : public testing::Test {
public:
    static void SetUpTestSuite()
    {
        if (has_display())
            window_manager_ = new WindowManager();
    }
    static void TearDownTestSuite()
    {
        delete window_manager_;
        window_manager_ = nullptr;
    }

protected:
    void SetUp() override
    {
        if (!has_display())
            GTEST_SKIP() << "no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"";
        ASSERT_TRUE(eventually([] { return window_manager_->managing(); })) << "openbox does not manage windows";
        fs::create_directories(home() / ".kavra" / "attachments");
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "program log:\n" << log() << "\nsecond starts:\n" << read_all(home() / "second.log") << '\n';
        first_.reset();
    }

    const fs::path& home() const { return home_.path(); }
    fs::path log_path() const { return home() / "program.log"; }
    std::string log() const { return read_all(log_path()); }

    // Starts the first program and waits for its main window to be mapped and active, and
    // for its page to have called ui_ready (by then it listens for UI commands).
    void start_first(std::vector<std::string> args = {})
    {
        first_ = std::make_unique<Program>(KAVRA_FIXTURE_PROGRAM, home(), log_path(), std::move(args));
        ASSERT_TRUE(eventually([&] { return log().find("ui_ready ") != std::string::npos; })) << log();
        ASSERT_TRUE(eventually([&] {
            auto windows = visible_windows(first_->pid());
            if (windows.size() == 1)
                main_window_ = windows[0];
            return !main_window_.empty();
        }));
        ASSERT_TRUE(eventually([&] { return main_active(); })) << active_window();
    }

    int second_start(const std::vector<std::string>& args, WithDisplay display)
    {
        std::vector<std::string> argv{KAVRA_FIXTURE_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_to_end(argv, program_environment(home(), display), home() / "second.log");
    }

    static std::string active_window() { return first_line(command_output("xdotool getactivewindow 2>/dev/null")); }

    // The window manager's active window is the program's main window.
    bool main_active() const
    {
        std::string active = active_window();
        return !active.empty() && active == main_window_
            && first_line(command_output("xdotool getwindowname " + active + " 2>/dev/null")) == "Кавра";
    }

    // Iconified, the main window is no longer active: a second start has to bring it back.
    void send_main_away()
    {
        (void)command_output("xdotool windowminimize --sync " + main_window_ + " 2>/dev/null");
        ASSERT_TRUE(eventually([&] { return !main_active(); }));
    }

    // No UI command reached the page after log offset `before`. Second starts are served in
    // order, so once a later start's link has been opened, a command that an earlier one caused
    // would stand in the log before it.
    void expect_nothing_opened_since(std::size_t before, WithDisplay display)
    {
        const std::string path = "/c/marker" + std::to_string(++marker_);
        const std::string opened = R"(ui:command {"name":"open","path":")" + path + R"("})";
        EXPECT_EQ(second_start({"kavra://open" + path}, display), 0);
        ASSERT_TRUE(eventually([&] { return log().find(opened, before) != std::string::npos; })) << log();
        const std::string between = log().substr(before, log().find(opened, before) - before);
        EXPECT_EQ(count_of(between, "ui:command"), 0u) << between;
    }

    static WindowManager* window_manager_;
    TempDir home_;
    std::unique_ptr<Program> first_;
    std::string main_window_;
    int marker_ = 0;
};

WindowManager* InstanceProgramTest::window_manager_ = nullptr;

TEST_F(InstanceProgramTest, SecondStartsBringTheMainWindowForwardAndOpenOnlyASingleLink)
{
    ASSERT_NO_FATAL_FAILURE(start_first());
    EXPECT_EQ(count_of(log(), "ui:command"), 0u) << log();

    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string opened;  // the logged command; empty when nothing is to be opened
    };
    const Row rows[] = {
        {"no arguments", {}, ""},
        {"a link", {"kavra://open/c/abc"}, R"(ui:command {"name":"open","path":"/c/abc"})"},
        {"a link and --hidden", {"kavra://open/c/abc", "--hidden"}, ""},
        {"an https address", {"https://example.com"}, ""},
        {"a plain path", {"/tmp/f"}, ""},
        {"a link the application refuses", {"kavra://open/c/a,b"}, ""},
    };
    for (const auto& row : rows) {
        for (WithDisplay display : {WithDisplay::yes, WithDisplay::no}) {
            SCOPED_TRACE(std::string(row.name) + (display == WithDisplay::yes ? ", with a display" : ", no display"));
            ASSERT_NO_FATAL_FAILURE(send_main_away());
            const std::size_t before = log().size();
            EXPECT_EQ(second_start(row.args, display), 0);
            EXPECT_TRUE(eventually([&] { return main_active(); })) << active_window();
            EXPECT_EQ(visible_windows(first_->pid()), std::vector<std::string>{main_window_});
            if (!row.opened.empty()) {
                EXPECT_TRUE(eventually([&] { return log().find(row.opened, before) != std::string::npos; })) << log();
                EXPECT_EQ(count_of(log().substr(before), "ui:command"), 1u) << log().substr(before);
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(expect_nothing_opened_since(before, display));
        }
    }
}

TEST_F(InstanceProgramTest, AFirstStartsLinkReachesThePageOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_first({"kavra://open/c/abc"}));
    const std::string text = log();
    EXPECT_EQ(count_of(text, "ui_ready "), 1u) << text;
    EXPECT_EQ(first_line(text.substr(text.find("ui_ready "))), R"(ui_ready "/c/abc")") << text;
    EXPECT_EQ(count_of(text, "ui:command"), 0u) << text;

    // A later start without a link brings the window forward and does not open the first
    // start's link again.
    ASSERT_NO_FATAL_FAILURE(send_main_away());
    const std::size_t before = log().size();
    EXPECT_EQ(second_start({}, WithDisplay::no), 0);
    EXPECT_TRUE(eventually([&] { return main_active(); })) << active_window();
    ASSERT_NO_FATAL_FAILURE(expect_nothing_opened_since(before, WithDisplay::no));
}

TEST_F(InstanceProgramTest, GioOpenOfALinkReachesTheRunningProgram)
{
    ASSERT_NO_FATAL_FAILURE(start_first());
    const fs::path entry = home() / ".local" / "share" / "applications" / "app.kavra.desktop.desktop";
    const fs::path defaults = home() / ".config" / "mimeapps.list";
    ASSERT_TRUE(eventually([&] {
        return read_all(entry).find("x-scheme-handler/kavra;") != std::string::npos
            && read_all(defaults).find("x-scheme-handler/kavra=app.kavra.desktop.desktop") != std::string::npos;
    })) << read_all(entry) << read_all(defaults);
    EXPECT_NE(read_all(entry).find(std::string("Exec=\"") + KAVRA_FIXTURE_PROGRAM + "\" %u"), std::string::npos)
        << read_all(entry);

    ASSERT_NO_FATAL_FAILURE(send_main_away());
    EXPECT_EQ(run_to_end({"gio", "open", "kavra://open/c/xyz"}, program_environment(home(), WithDisplay::yes),
                         home() / "second.log"),
              0);
    EXPECT_TRUE(eventually([&] {
        return log().find(R"(ui:command {"name":"open","path":"/c/xyz"})") != std::string::npos;
    })) << log();
    EXPECT_TRUE(eventually([&] { return main_active(); })) << active_window();
}

}  // namespace
}  // namespace kavra::test::instance_program_checks
