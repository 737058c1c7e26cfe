// What a second start costs: the program started again while it runs hands its arguments to
// the running one and ends; the time from its exec to its exit (status 0) is set against the
// peer in the same run, a full first start from exec to the main window on screen. The first
// start ends at the X server's MapNotify of a window whose _NET_WM_PID is the program, watched
// on the root window (the program maps its main window once the page has drawn itself and
// called ui_ready, so the map is the first picture). Every start gets the same temporary HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and KAVRA_HOME, and the display of DISPLAY:
// run under xvfb-run -a -s "-screen 0 1600x1000x24". The program is KAVRA_PROGRAM, else the
// kavra beside this build's bench folder. Prints the median first start, the median second
// start and their ratio; aim: a second start within 0.15 of a first one. A smoke run times one
// first start and one second start.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/x11_window.hpp"

extern char** environ;

namespace kavra::bench::second_start {

// Each round times one first start and, while it runs, several second starts.
const int rounds = full_or_smoke(5, 1);
const int second_starts_per_round = full_or_smoke(5, 1);
// Longer than any honest start; a start that takes it is reported, not timed.
constexpr auto start_bound = std::chrono::seconds(30);
constexpr auto second_start_bound = std::chrono::seconds(10);

// The environment of every start: this one's, with the folders of the scratch home.
class StartEnvironment {
public:
    explicit StartEnvironment(const std::filesystem::path& home)
    {
        const std::vector<std::pair<std::string, std::filesystem::path>> own{
            {"HOME", home},
            {"XDG_CONFIG_HOME", home / ".config"},
            {"XDG_DATA_HOME", home / ".local" / "share"},
            {"XDG_RUNTIME_DIR", home / "runtime"},
            {"KAVRA_HOME", home / ".kavra"},
        };
        for (const auto& [name, folder] : own) {
            std::filesystem::create_directories(folder);
            text_.push_back(name + "=" + folder.string());
        }
        // The runtime folder is the user's alone, as a login session's is.
        ::chmod((home / "runtime").c_str(), 0700);
        for (char** entry = environ; *entry; ++entry) {
            std::string item = *entry;
            bool overridden = std::any_of(own.begin(), own.end(),
                                          [&](const auto& pair) { return item.starts_with(pair.first + "="); });
            if (!overridden)
                text_.push_back(std::move(item));
        }
        for (auto& item : text_)
            pointers_.push_back(item.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

// Starts `program` with its output appended to `log`; 0 when it could not be started.
pid_t spawn(const std::string& program, StartEnvironment& env, const std::filesystem::path& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.get());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A first start: seconds from exec to the map of the program's first window, and the running
// program; no time when it did not show a window within the bound (it is stopped then).
struct FirstStart {
    std::optional<double> seconds;
    pid_t pid = 0;
};

FirstStart start_first(Display* display, const std::string& program, StartEnvironment& env,
                       const std::filesystem::path& log)
{
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);  // drops the events of earlier starts

    auto start = Clock::now();
    FirstStart out;
    out.pid = spawn(program, env, log);
    if (!out.pid)
        return out;
    while (!out.seconds && Clock::now() - start < start_bound) {
        if (!XPending(display)) {
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            ::poll(&ready, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && window_pid(display, event.xmap.window) == out.pid)
            out.seconds = kavra::bench::seconds_since(start);
    }
    if (!out.seconds) {
        stop(out.pid);
        out.pid = 0;
    }
    return out;
}

// A second start: seconds from exec to its exit with status 0. Nothing when it failed, or when
// it was still running at the bound (it took the program's place instead of handing over; it is
// stopped then).
struct SecondStart {
    std::optional<double> seconds;
    std::string failure;
};

SecondStart start_second(const std::string& program, StartEnvironment& env, const std::filesystem::path& log)
{
    auto start = Clock::now();
    pid_t pid = spawn(program, env, log);
    if (!pid)
        return {std::nullopt, "could not be started"};
    int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd >= 0) {
        pollfd ended{pid_fd, POLLIN, 0};
        int bound_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(second_start_bound).count());
        int ready = ::poll(&ended, 1, bound_ms);
        ::close(pid_fd);
        if (ready != 1) {
            stop(pid);
            return {std::nullopt, "still running after 10 s: it did not hand over to the running program"};
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = kavra::bench::seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {std::nullopt, "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
    return {seconds, {}};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string default_program()
{
    auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "kavra";
    return std::filesystem::exists(beside) ? beside.string() : std::string();
}

int run(int, char**)
{
    std::string program = default_program();
    if (const char* chosen = std::getenv("KAVRA_PROGRAM"); chosen && *chosen)
        program = chosen;
    if (program.empty()) {
        std::printf("set KAVRA_PROGRAM to the program whose second start to time\n");
        return 0;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"\n");
        return 1;
    }
    std::filesystem::path folder = kavra::bench::scratch_folder("kavra-bench-second-start");
    std::filesystem::path log = folder / "program.log";
    StartEnvironment env(folder / "home");
    std::printf("%s\n", program.c_str());

    // A first start on the fresh home makes its folders; the ones timed start on them, as a
    // user's starts do.
    FirstStart cold = start_first(display, program, env, log);
    if (cold.pid)
        stop(cold.pid);
    std::vector<double> firsts, seconds;
    std::string failure;
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        FirstStart first = start_first(display, program, env, log);
        if (!first.seconds) {
            failure = "the first start showed no window within 30 s";
            break;
        }
        firsts.push_back(*first.seconds);
        for (int i = 0; i < second_starts_per_round && failure.empty(); ++i) {
            SecondStart second = start_second(program, env, log);
            if (second.seconds)
                seconds.push_back(*second.seconds);
            else
                failure = "second start " + std::to_string(seconds.size() + 1) + ": " + second.failure;
        }
        stop(first.pid);
    }
    XCloseDisplay(display);

    if (!firsts.empty())
        std::printf("first start to the main window on screen, median of %zu: %.0f ms (on a fresh home: %s)\n",
                    firsts.size(), median(firsts) * 1000,
                    cold.seconds ? (std::to_string(static_cast<int>(*cold.seconds * 1000)) + " ms").c_str()
                                 : "no window");
    if (!failure.empty()) {
        std::printf("could not be timed: %s; the program's log: %s\n", failure.c_str(), log.c_str());
        return 1;
    }
    double forwarded = median(seconds);
    std::printf("second start handing over, exec to exit 0, median of %zu: %.1f ms\n", seconds.size(), forwarded * 1000);
    std::printf("second / first = %.3f (aim: at most 0.15)\n", forwarded / median(firsts));
    std::filesystem::remove_all(folder);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::second_start
