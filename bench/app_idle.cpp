// What the program holds in memory at rest: the main window showing a chat of 40 messages,
// idle, against the bare WebKitGTK program of the launch benchmark (bench_warm_launch_peer,
// one window, one web view) showing the same built pages, in the same run. Memory is the sum
// over the process and all its descendants (WebKit's web and network processes) of the
// proportional set size from /proc/<pid>/smaps_rollup, so pages the processes share are counted
// once; the plain resident size is printed beside it. Each side is measured once its window is
// mapped and its memory has settled (two seconds without a change above 1%, 30 s at most). The
// program starts on a temporary HOME, XDG folders and KAVRA_HOME with the chat written into its
// store and is asked to open it by its own link, as a deep link would. Needs a display (run
// under xvfb-run -a -s "-screen 0 1600x1000x24"), the built pages (web/dist) and the program:
// KAVRA_PROGRAM, else the kavra beside this build's bench folder. Prints both figures and the
// ratio, medians of three rounds taken in turn; aim: at most 1.3 of the bare window. Also prints how
// long the program takes to end after SIGTERM (aim: within two seconds). A smoke run
// takes one round and no more than a sample's quiet as settled.

#include "chats/records.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/x11_window.hpp"

extern char** environ;

namespace kavra::bench::app_idle {

namespace fs = std::filesystem;

constexpr auto map_bound = std::chrono::seconds(30);
constexpr auto settle_bound = std::chrono::seconds(30);
constexpr auto sample_every = std::chrono::milliseconds(250);
const auto settle_quiet = full_or_smoke<std::chrono::milliseconds>(std::chrono::seconds(2), sample_every);
constexpr int chat_messages = 40;
const int rounds = full_or_smoke(3, 1);
const std::string chat_id = "bench-idle";

// An environment: this one's, with `own` put over it.
class Environment {
public:
    explicit Environment(const std::vector<std::pair<std::string, std::string>>& own)
    {
        for (const auto& [name, value] : own)
            text_.push_back(name + "=" + value);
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

pid_t spawn(std::vector<std::string> argv, Environment& env, const fs::path& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (auto& item : argv)
        args.push_back(item.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.get());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

// Seconds from SIGTERM to the program's end.
double stop(pid_t pid)
{
    auto signalled = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(Clock::now() - signalled).count();
}

// Starts `argv` and waits for the MapNotify of a window of that process; 0 when none came within
// the bound (the process is stopped then).
pid_t start_mapped(Display* display, std::vector<std::string> argv, Environment& env, const fs::path& log)
{
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);  // drops the events of earlier starts
    auto start = Clock::now();
    pid_t pid = spawn(std::move(argv), env, log);
    if (!pid)
        return 0;
    while (Clock::now() - start < map_bound) {
        if (!XPending(display)) {
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            ::poll(&ready, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && window_pid(display, event.xmap.window) == pid)
            return pid;
    }
    stop(pid);
    return 0;
}

// The parent of every live process, read from /proc/<pid>/stat (the field after the command's
// closing parenthesis, which may itself hold spaces and parentheses).
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        out[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
    }
    ::closedir(proc);
    return out;
}

std::vector<pid_t> process_tree(pid_t root)
{
    auto parent_of = parents();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parent_of) {
            if (parent == tree[i])
                tree.push_back(pid);
        }
    }
    return tree;
}

struct Memory {
    long pss_kb = 0;
    long rss_kb = 0;
    std::size_t processes = 0;
};

Memory memory_of(pid_t root)
{
    Memory out;
    for (pid_t pid : process_tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        bool counted = false;
        // The first line names the mapping range; the fields follow as "Name:  <n> kB".
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            long kb = 0;
            if (!(fields >> name >> kb))
                continue;
            if (name == "Pss:")
                out.pss_kb += kb;
            else if (name == "Rss:")
                out.rss_kb += kb;
            counted = true;
        }
        if (counted)
            ++out.processes;
    }
    return out;
}

// The memory once it has stopped moving: sampled until two seconds pass without a change above
// 1%, or the bound.
Memory settled_memory(pid_t root)
{
    auto start = Clock::now();
    Memory last = memory_of(root);
    auto steady_since = Clock::now();
    while (Clock::now() - start < settle_bound && Clock::now() - steady_since < settle_quiet) {
        std::this_thread::sleep_for(sample_every);
        Memory now = memory_of(root);
        if (std::abs(static_cast<double>(now.pss_kb - last.pss_kb)) > 0.01 * static_cast<double>(last.pss_kb) ||
            now.processes != last.processes)
            steady_since = Clock::now();
        last = now;
    }
    return last;
}

// A chat of `chat_messages` messages in the store of `kavra_home`, as the program writes it.
void write_chat(const fs::path& kavra_home)
{
    using namespace kavra::chats;
    LocalChat chat;
    chat.meta.id = chat_id;
    chat.meta.title = "Разбор ошибки сборки";
    chat.meta.provider_id = "p";
    chat.meta.model = "m";
    chat.meta.created_at = 1'700'000'000;
    chat.meta.updated_at = 1'700'000'000 + chat_messages;
    for (int n = 0; n < chat_messages; ++n) {
        LocalMessage m;
        m.id = "m" + std::to_string(n);
        m.role = n % 2 == 0 ? "user" : "assistant";
        m.content = n % 2 == 0 ? "Почему падает сборка модуля " + std::to_string(n) + "?"
                               : "Сборка падает на шаге **линковки**: не найден символ `run_loop`.\n\n"
                                 "```cpp\nint main() { return run_loop(); }\n```\n\n"
                                 "- добавьте библиотеку в `target_link_libraries`;\n- пересоберите.";
        m.status = "done";
        m.created_at = 1'700'000'000 + n;
        chat.messages.push_back(std::move(m));
    }
    fs::create_directories(kavra_home / "chats");
    std::ofstream(kavra_home / "chats" / (chat_id + ".jsonl"), std::ios::binary) << chat_file_bytes(chat);
}

std::string default_program()
{
    auto beside = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kavra";
    return fs::exists(beside) ? beside.string() : std::string();
}

// The median PSS and the median RSS (each on its own); none when no run was measured.
std::optional<Memory> median(const std::vector<Memory>& runs)
{
    if (runs.size() != static_cast<std::size_t>(rounds))
        return std::nullopt;
    auto middle = [&](auto field) {
        std::vector<long> values;
        for (const auto& run : runs)
            values.push_back(run.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return Memory{middle(&Memory::pss_kb), middle(&Memory::rss_kb), runs.back().processes};
}

void print(const char* what, const Memory& memory)
{
    std::printf("%s, median of %d: PSS %.1f MB (RSS %.1f MB) over %zu processes\n", what, rounds, memory.pss_kb / 1024.0,
                memory.rss_kb / 1024.0, memory.processes);
}

int run(int, char**)
{
    std::string program = default_program();
    if (const char* chosen = std::getenv("KAVRA_PROGRAM"); chosen && *chosen)
        program = chosen;
    if (program.empty()) {
        std::printf("set KAVRA_PROGRAM to the program whose memory to measure\n");
        return 0;
    }
    std::string peer = benchmark_path("warm_launch_peer").string();
    if (!fs::exists(peer)) {
        std::printf("bench_warm_launch_peer, the bare window, is not built beside this benchmark\n");
        return 1;
    }
    fs::path pages = fs::path(KAVRA_SOURCE_DIR) / "web" / "dist";
    if (!fs::exists(pages / "index.html"))
        pages = fs::path(KAVRA_SOURCE_DIR) / "tests" / "fixtures" / "web";
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"\n");
        return 1;
    }
    fs::path folder = kavra::bench::scratch_folder("kavra-bench-app-idle");
    fs::path home = folder / "home";
    fs::path log = folder / "output.log";
    const std::vector<std::pair<std::string, fs::path>> folders{
        {"HOME", home},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_DATA_HOME", home / ".local" / "share"},
        {"XDG_CACHE_HOME", home / ".cache"},
        {"XDG_RUNTIME_DIR", home / "runtime"},
        {"KAVRA_HOME", home / ".kavra"},
    };
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& [name, path] : folders) {
        fs::create_directories(path);
        own.emplace_back(name, path.string());
    }
    ::chmod((home / "runtime").c_str(), 0700);
    write_chat(home / ".kavra");
    Environment program_env(own);
    // The peer runs WebKit the way the program sets it up on this platform.
    own.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    Environment peer_env(own);
    std::printf("%s\n", program.c_str());

    // Rounds in turn, so that what else runs on the machine (and shares the libraries' pages,
    // which lowers every PSS) weighs on both alike; the figures are medians.
    std::vector<Memory> ours_runs, bare_runs;
    std::vector<double> exits;
    for (int round = 0; round < rounds; ++round) {
        if (pid_t pid = start_mapped(display, {program, "kavra://open/c/" + chat_id}, program_env, log)) {
            ours_runs.push_back(settled_memory(pid));
            exits.push_back(stop(pid));
        }
        if (pid_t pid = start_mapped(display, {peer, pages.string(), (folder / "peer").string()}, peer_env, log)) {
            bare_runs.push_back(settled_memory(pid));
            stop(pid);
        }
    }
    XCloseDisplay(display);
    std::optional<Memory> ours = median(ours_runs), bare = median(bare_runs);

    if (ours)
        print("the program, idle, main window showing a chat", *ours);
    if (bare)
        print("bare WebKitGTK window showing the same pages", *bare);
    if (!ours || !bare) {
        std::printf("could not be measured: %s showed no window within 30 s in a round; the output: %s\n",
                    ours ? "the bare window" : "the program", log.c_str());
        return 1;
    }
    std::printf("program / bare = %.2f (PSS; RSS %.2f) (aim: at most 1.3)\n",
                static_cast<double>(ours->pss_kb) / static_cast<double>(bare->pss_kb),
                static_cast<double>(ours->rss_kb) / static_cast<double>(bare->rss_kb));
    std::sort(exits.begin(), exits.end());
    std::printf("the program's exit after SIGTERM: median %.2f s, longest %.2f s (aim: within 2 s)\n",
                exits[exits.size() / 2], exits.back());
    kavra::bench::remove_window_scratch(folder);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::app_idle
