#pragma once

// Helpers of the live window tests: the display check, a run of the shell's event loop that a
// broken page cannot hang, a small HTTP server on 127.0.0.1 standing in for the site, and
// pixel counts of the screen.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

#include "host/js_literal.hpp"
#include "core/json.hpp"
#include "platform/desktop_shell.hpp"

namespace kavra::test {

inline bool has_display()
{
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

inline platform::ShellSettings live_shell_settings(const std::filesystem::path& folder)
{
    platform::ShellSettings settings;
    settings.data_dir = folder / "webview";
    settings.user_agent = "Mozilla/5.0 (X11; Linux x86_64) Kavra/test";
    settings.home_dir = folder.string();
    settings.js_literal = host::js_string_literal_of_json;
    return settings;
}

// Polls `done` until it holds or `limit` passes; the limit only ends a broken run.
template<typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A host that serves one page for every page address, refuses attachments, frames, new
// windows and downloads, lets only the app's own scheme be a main frame, and answers every
// call "нет такой команды"; tests override `call` for the commands their page sends.
class OnePageHost : public platform::WebHost {
public:
    explicit OnePageHost(std::string page)
        : page_(std::move(page))
    {
    }
    platform::SchemeAnswer serve_page(std::string_view) override
    {
        return platform::SchemeAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, page_, {}, 0};
    }
    platform::SchemeAnswer serve_attachment(std::string_view, std::optional<std::string>) override
    {
        return platform::SchemeAnswer{403, {{"Content-Type", "text/plain"}}, "", {}, 0};
    }
    void call(platform::BridgeRequest request) override { request.reply->reject("нет такой команды"); }
    bool allow_main_frame(std::string_view uri) override { return uri.starts_with("kavra-app:"); }
    bool allow_frame(std::string_view) override { return false; }
    void new_window(std::string_view) override {}
    bool download(std::string_view, std::string_view) override { return false; }

    // A page's last word: its arguments become `report`, the call resolves and the loop ends.
    void take_report(platform::BridgeRequest& request)
    {
        auto parsed = parse_json(request.body);
        report = parsed ? *parsed : Json();
        request.reply->resolve(Json(nullptr));
        if (shell)
            shell->quit();
    }

    platform::DesktopShell* shell = nullptr;  // the loop `take_report` ends
    Json report;

private:
    std::string page_;
};

// Runs the event loop until something quits it; after `limit` it quits by itself, so a page
// that never reports fails its test instead of hanging the suite.
inline void run_bounded(platform::DesktopShell& shell, std::chrono::seconds limit = std::chrono::seconds(120))
{
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished)
            shell.post([&] { shell.quit(); });
    });
    shell.run();
    finished = true;
    watchdog.join();
}

inline std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string command_output(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// The text as one word of a shell command line.
inline std::string shell_quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Hands the fixture page of a program running in `home` the calls it is to make, the whole
// list each time ([{"id", "command", "args"}]): each new id runs once, and its outcome is logged
// as "call <id> ok <result>" or "call <id> error <text>". The list travels as the one message
// of a stored chat, "test-calls", saved by kavra-invoke in that home; the page reads it back
// with local_chat_get, since the chat store sees what another process writes.
inline void hand_in_calls(const std::filesystem::path& home, const Json& calls)
{
    Json message = {{"id", "m1"}, {"role", "user"}, {"content", calls.dump()}, {"status", "done"}, {"createdAt", 1}};
    Json chat = {{"id", "test-calls"}, {"createdAt", 1}, {"updatedAt", 1}, {"messages", Json::array({message})}};
    auto input = home / "calls.jsonl";
    std::ofstream(input) << Json{{"id", 1}, {"cmd", "local_chat_save"}, {"args", {{"chat", chat}}}}.dump() << "\n";
    command_output("env -u KAVRA_HOME HOME=" + shell_quoted(home.string()) +
                   " XDG_CONFIG_HOME=" + shell_quoted((home / ".config").string()) +
                   " XDG_DATA_HOME=" + shell_quoted((home / ".local" / "share").string()) + " " KAVRA_INVOKE_PATH " < " +
                   shell_quoted(input.string()) + " > /dev/null 2>&1");
}

// The width and height of an X window, in pixels; zeros when it cannot be read.
inline std::pair<int, int> window_size_of(const std::string& id)
{
    std::istringstream out(command_output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    int width = 0;
    int height = 0;
    for (std::string line; std::getline(out, line);) {
        if (line.starts_with("WIDTH="))
            width = std::stoi(line.substr(6));
        if (line.starts_with("HEIGHT="))
            height = std::stoi(line.substr(7));
    }
    return {width, height};
}

// An openbox configuration that binds no keys and no mouse buttons (Alt+Space stays free for
// the program) and focuses new windows.
inline constexpr const char* openbox_keyless_config = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

// Pixels of one exact colour ("#RRGGBB", upper case) on the whole screen.
inline long screen_pixels(const std::string& colour)
{
    std::string out =
        command_output("import -silent -window root png:- 2>/dev/null | convert - -format %c histogram:info:- 2>/dev/null");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(colour) != std::string::npos)
            return std::atol(line.c_str());
    }
    return 0;
}

// An HTTP/1.1 server on 127.0.0.1, one request per connection, each answered by `handler` on
// a thread of its own (so a handler may wait for the window loop).
class LoopbackServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
    };
    struct Response {
        int status = 200;
        std::string type = "text/html; charset=utf-8";
        std::string body;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer()
    {
        stopping_ = true;
        acceptor_.join();
        std::lock_guard held(mutex_);
        for (auto& worker : workers_)
            worker.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void accept_loop()
    {
        while (!stopping_) {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard held(mutex_);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int client)
    {
        std::string data;
        char buffer[8192];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        while (!stopping_) {
            pollfd wait{client, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(got));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                std::string head = data.substr(0, head_end);
                for (char& c : head) {
                    if (c >= 'A' && c <= 'Z')
                        c = static_cast<char>(c - 'A' + 'a');
                }
                auto at = head.find("content-length:");
                need = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
            }
            if (head_end != std::string::npos && data.size() >= need)
                break;
        }
        if (head_end != std::string::npos) {
            Request request;
            std::istringstream line(data.substr(0, data.find("\r\n")));
            line >> request.method >> request.path;
            request.body = data.substr(head_end + 4);
            Response response = handler_(request);
            std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nContent-Type: " + response.type +
                                "\r\nContent-Length: " + std::to_string(response.body.size()) +
                                "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                                response.body;
            std::size_t sent = 0;
            while (sent < reply.size()) {
                ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(client);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// The real program started with its own home folder (HOME and the XDG folders inside `home`),
// its output appended to `log`; stopped with SIGTERM when the object goes.
class Program {
public:
    Program(std::string program, const std::filesystem::path& home, const std::filesystem::path& log,
            std::vector<std::string> args = {})
    {
        // Everything the child needs is prepared before the fork: the test process has
        // threads, so the child only calls async-signal-safe functions before exec.
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view item(*entry);
            if (!item.starts_with("HOME=") && !item.starts_with("KAVRA_HOME=") && !item.starts_with("XDG_CONFIG_HOME=") &&
                !item.starts_with("XDG_DATA_HOME=") && !item.starts_with("XDG_RUNTIME_DIR=") &&
                !item.starts_with("ASAN_OPTIONS="))
                env_text.emplace_back(item);
        }
        // Each home gets its own runtime folder, so programs of parallel tests are never one
        // another's single instance.
        auto runtime_dir = home / ".run";
        std::filesystem::create_directories(runtime_dir);
        std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
        env_text.push_back("HOME=" + home.string());
        env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
        env_text.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env_text.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
        env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<char*> env;
        for (auto& item : env_text)
            env.push_back(item.data());
        env.push_back(nullptr);
        std::vector<char*> argv{program.data()};
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, 2);
            ::dup2(fd, 1);
            ::execve(program.c_str(), argv.data(), env.data());
            ::_exit(127);
        }
        ::close(fd);
    }
    ~Program() { stop(); }

    pid_t pid() const { return pid_; }

    // Sends SIGTERM and waits, at most `wait`, for the program to end: its exit status, or none
    // while it still runs (a later `stop` waits for it then).
    std::optional<int> terminate(std::chrono::milliseconds wait)
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Sends SIGTERM and returns the exit status.
    int stop()
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The program's windows that are mapped, by X window id.
inline std::vector<std::string> visible_windows(pid_t pid)
{
    std::istringstream out(command_output("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    std::vector<std::string> ids;
    for (std::string line; std::getline(out, line);) {
        if (!line.empty())
            ids.push_back(line);
    }
    return ids;
}

}  // namespace kavra::test
