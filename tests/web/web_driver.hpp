#pragma once

// The driver of the front-end checks in the real program: the test build's kavra (with the real
// pages; where a check needs a test switch, kavra-fixture with the same pages) in a home folder
// of its own, seeded through kavra-invoke, on the Xvfb display that ctest gives this program,
// under a window manager, driven with xdotool and photographed with ImageMagick's import.
// Without a display every test skips.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chats/chat_file_reader.hpp"
#include "chats/records.hpp"
#include "core/json.hpp"
#include "platform/live/live_support.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "web/x_display.hpp"

namespace kavra::test {

// Where the checks leave their screenshots.
inline std::filesystem::path screenshot_dir()
{
    return std::filesystem::path(KAVRA_SCREENSHOT_DIR);
}

// The user texts of a chat-completions request body, in order (a message's text parts joined).
inline std::vector<std::string> user_texts(const Json& body)
{
    std::vector<std::string> out;
    if (!body.is_object())
        return out;
    for (const auto& message : body.value("messages", Json::array())) {
        if (message.value("role", "") != "user")
            continue;
        const auto& content = message["content"];
        std::string text;
        if (content.is_string())
            text = content.get<std::string>();
        for (const auto& part : content.is_array() ? content : Json::array()) {
            if (part.value("type", "") == "text")
                text += part.value("text", "");
        }
        out.push_back(text);
    }
    return out;
}

// The front end asks the chat's model for a title as soon as a new chat's first question is
// sent, so that request races the answer's; its one user text ends with the title line.
inline bool is_title_request(const RecordedRequest& request)
{
    auto texts = user_texts(Json::parse(request.body, nullptr, false));
    return texts.size() == 1 && texts.back().ends_with("Название чата:");
}

// The chat-completions requests of answers, parsed, in arrival order: title requests left out.
inline std::vector<Json> answer_requests(ScriptedHttpServer& model)
{
    std::vector<Json> out;
    for (const auto& request : model.requests()) {
        if (request.target.ends_with("/chat/completions") && !is_title_request(request))
            out.push_back(Json::parse(request.body, nullptr, false));
    }
    return out;
}

inline std::string openai_delta(const std::string& text);
inline std::string openai_finish();

// Answers title requests with `title` and hands every other request to `answers`, whose index
// counts only those: a test's scripted turns stay in order whenever the title request comes.
inline ScriptedHttpServer::Script answering_titles(std::string title, ScriptedHttpServer::Script answers)
{
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return [title = std::move(title), answers = std::move(answers), count](const RecordedRequest& request, std::size_t) {
        if (request.target.ends_with("/chat/completions") && is_title_request(request))
            return ScriptedReply::sse({openai_delta(title) + openai_finish()});
        return answers(request, count->fetch_add(1));
    };
}

// Waits (bounded) until the model has had `count` answer requests.
inline bool wait_answer_requests(ScriptedHttpServer& model, std::size_t count)
{
    return eventually([&] { return answer_requests(model).size() >= count; });
}

// Calls `focus`, then `press`, until the model receives its `count`-th request (the run went on
// past a consent card); a press before the card shows reaches nothing. The count is read again
// after `focus` (a click with its pauses): when the run went on meanwhile, the next card may
// stand there already, and a press meant for the answered card would answer that one.
inline bool answer_until(ScriptedHttpServer& model, const std::function<void()>& focus, const std::function<void()>& press,
                         std::size_t count)
{
    auto answered = [&] { return answer_requests(model).size() >= count; };
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (answered())
            return true;
        focus();
        if (answered())
            return true;
        press();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        while (std::chrono::steady_clock::now() < deadline && !answered())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answered();
}

// A colour no page of the program paints ("0.2 0.4 0.6" in a PDF), for the pictures and
// documents the checks make: its pixels on the screen are theirs.
inline constexpr const char* marker_colour = "#336699";

// A colour only the main page's chat paints in a theme (its question box), and how many pixels
// of it show that the chat has been drawn.
struct PageColour {
    const char* colour;
    long pixels;
};

inline PageColour page_colour(const std::string& theme)
{
    return theme == "dark" ? PageColour{"#312E2F", 20000} : PageColour{"#E6E7E8", 2000};
}

// A provider of OpenAI format at `base` (the scripted model server) offering "fake-model".
inline Json local_provider(const std::string& base)
{
    return Json{{"id", "p1"},
                {"name", "Local"},
                {"format", "openai"},
                {"baseUrl", base + "/v1"},
                {"models", Json::array({Json{{"id", "fake-model"}}})}};
}

// The display's keyboard map as `xmodmap -pke` prints it: the first symbol of each key code
// ("" for a code without one).
inline std::vector<std::pair<int, std::string>> keyboard_map()
{
    std::vector<std::pair<int, std::string>> keys;
    std::istringstream map(command_output("xmodmap -pke"));
    for (std::string line; std::getline(map, line);) {
        int code = 0;
        char first[32] = {};
        int read = std::sscanf(line.c_str(), "keycode %d = %31s", &code, first);
        if (read >= 1 && code > 8)
            keys.emplace_back(code, read == 2 ? first : "");
    }
    return keys;
}

// The symbol name under which xmodmap takes and prints a code point ("U0421").
inline std::string unicode_keysym(std::uint32_t code_point)
{
    char name[16];
    std::snprintf(name, sizeof name, code_point > 0xFFFF ? "U%08X" : "U%04X", code_point);
    return name;
}

// The distinct code points of a UTF-8 text above U+007F, in order of first use.
inline std::vector<std::uint32_t> code_points_beyond_ascii(const std::string& text)
{
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
            code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        at += length;
        if (code_point > 0x7F && std::find(out.begin(), out.end(), code_point) == out.end())
            out.push_back(code_point);
    }
    return out;
}

// Sets an environment variable for the test's lifetime (the program inherits it at start).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The test program's one locator (tests/web/locate.mjs): a node process started on the first
// request and kept for the later ones, so that its static server and Chromium start once per
// program rather than once per request; ended when the program exits. Requests and answers are
// JSON lines over its standard input and output; its standard error is the program's.
class Locator {
public:
    static Locator& instance()
    {
        static Locator locator;
        return locator;
    }

    // One request's answer line, or a text that says why there is none.
    std::string request(const Json& input)
    {
        if (pid_ <= 0 && !start())
            return "the locator did not start";
        std::string line = input.dump() + "\n";
        for (std::size_t at = 0; at < line.size();) {
            ssize_t wrote = ::write(to_child_, line.data() + at, line.size() - at);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                stop();
                return "the locator went away";
            }
            at += static_cast<std::size_t>(wrote);
        }
        // Each step of a request waits at most 20 s; the bound only ends a hung locator.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string answer = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                stop();
                return "the locator did not answer in time";
            }
            pollfd ready{from_child_, POLLIN, 0};
            int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR)
                continue;
            char chunk[65536];
            ssize_t got = polled > 0 ? ::read(from_child_, chunk, sizeof chunk) : 0;
            if (got < 0 && errno == EINTR)
                continue;
            if (polled > 0 && got <= 0) {
                stop();
                return "the locator ended";
            }
            if (got > 0)
                buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

private:
    Locator() = default;
    // The end of its input lets the locator close its browser and server; a locator that does
    // not end in time is killed with its browser's processes.
    ~Locator() { stop(); }

    bool start()
    {
        // A write to a locator that died must fail, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return false;
        }
        std::string node = "node";
        std::string script = KAVRA_TEST_SOURCE_DIR "/web/locate.mjs";
        std::vector<char*> argv{node.data(), script.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group, so that the browser's processes go with it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&pid_, "node", &actions, &attributes, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        to_child_ = input[1];
        from_child_ = output[0];
        buffer_.clear();
        if (pid_ <= 0)
            stop();
        return pid_ > 0;
    }

    void stop()
    {
        if (to_child_ >= 0)
            ::close(to_child_);
        to_child_ = -1;
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(-pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Whatever of its browser outlived it.
            ::kill(-pid_, SIGKILL);
        }
        pid_ = -1;
        if (from_child_ >= 0)
            ::close(from_child_);
        from_child_ = -1;
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

class WebProgramTest : public testing::Test {
public:
    // One window manager for the whole program, so that windows get focus as on a desktop.
    static void SetUpTestSuite() { start_window_manager(); }

    // Starts openbox on its default configuration, or on `config_file` when one is given.
    static void start_window_manager(const std::string& config_file = {})
    {
        if (!has_display() || window_manager_ > 0)
            return;
        std::vector<std::string> args = {"openbox", "--sm-disable"};
        if (!config_file.empty()) {
            args.push_back("--config-file");
            args.push_back(config_file);
        }
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&window_manager_, "openbox", &actions, nullptr, argv.data(), environ) != 0)
            window_manager_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    static void TearDownTestSuite()
    {
        if (window_manager_ > 0) {
            ::kill(window_manager_, SIGTERM);
            ::waitpid(window_manager_, nullptr, 0);
        }
        window_manager_ = -1;
    }

protected:
    void SetUp() override
    {
        if (!has_display())
            GTEST_SKIP() << "no display: run under xvfb-run -a -s \"-screen 0 1600x1000x24\"";
        ASSERT_GT(window_manager_, 0) << "openbox did not start";
        std::filesystem::create_directories(screenshot_dir());
    }

    void TearDown() override
    {
        if (program_ && HasFailure())
            std::cerr << "program log:\n" << log() << '\n';
        program_.reset();
    }

    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path data_dir() const { return home() / ".kavra"; }

    // Runs commands through kavra-invoke in the program's home folder before the program
    // starts; returns each command's answer line in order.
    std::vector<Json> seed(const std::vector<std::pair<std::string, Json>>& commands)
    {
        std::string input;
        for (std::size_t i = 0; i < commands.size(); ++i)
            input += Json{{"id", i + 1}, {"cmd", commands[i].first}, {"args", commands[i].second}}.dump() + "\n";
        write_file(home() / "seed.jsonl", input);
        std::string command = "env -u KAVRA_HOME HOME=" + shell_quoted(home().string())
            + " XDG_CONFIG_HOME=" + shell_quoted((home() / ".config").string()) + " " KAVRA_INVOKE_PATH " < "
            + shell_quoted((home() / "seed.jsonl").string());
        std::istringstream out(command_output(command));
        std::vector<Json> answers(commands.size());
        for (std::string line; std::getline(out, line);) {
            auto parsed = Json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_unsigned()) {
                auto id = parsed["id"].get<std::size_t>();
                if (id >= 1 && id <= answers.size())
                    answers[id - 1] = parsed;
            }
        }
        for (std::size_t i = 0; i < commands.size(); ++i)
            EXPECT_TRUE(answers[i].contains("result")) << commands[i].first << ": " << answers[i].dump();
        return answers;
    }

    // The program users run ignores the test switches (KAVRA_SITE and the like); a check that
    // needs one calls this before `start`, and gets the test build's switched-on program with the
    // same real pages.
    void use_test_switches()
    {
        program_path_ = KAVRA_FIXTURE_PROGRAM;
        real_pages_.emplace("KAVRA_PAGES", "real");
    }

    // Starts the program (with `args`, such as a link to open) and waits until its main window
    // is mapped and focused.
    void start(std::vector<std::string> args = {})
    {
        program_ = std::make_unique<Program>(program_path_, home(), home() / "program.log", std::move(args));
        ASSERT_TRUE(eventually([&] { return visible_windows(program_->pid()).size() == 1; })) << log();
        window_ = visible_windows(program_->pid()).front();
        command_output("xdotool windowactivate --sync " + window_ + " 2>/dev/null");
    }

    // Waits until the main page's chat is drawn in the window (the built page, not a test page).
    void wait_for_page(const std::string& theme)
    {
        PageColour page = page_colour(theme);
        ASSERT_TRUE(eventually([&] { return screen_pixels(page.colour) >= page.pixels; }))
            << "the window does not show the main page's chat: " << screen_pixels(page.colour) << " pixels of "
            << page.colour;
    }

    Program& program() { return *program_; }
    // The X id of the main window, once `start` has seen it mapped.
    const std::string& main_window() const { return window_; }
    std::string log() const { return read_all(home() / "program.log"); }

    // Makes the system opener hand web addresses to a recording handler; returns the file
    // that gets one line per address opened.
    std::filesystem::path record_opened_addresses()
    {
        auto opened = home() / "opened.txt";
        auto handler = home() / "record-opened.sh";
        write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + shell_quoted(opened.string()) + "\n");
        std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
        write_file(home() / ".local/share/applications/kavra-test-opener.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string()
                       + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        write_file(home() / ".config/mimeapps.list", "[Default Applications]\n"
                                                     "x-scheme-handler/http=kavra-test-opener.desktop\n"
                                                     "x-scheme-handler/https=kavra-test-opener.desktop\n");
        return opened;
    }

    // The size of the window's page, in pixels.
    std::pair<int, int> window_size() { return window_size_of(window_); }

    // Where the page puts its controls at the window's size, learnt from the same pages on the
    // mock bridge in Chromium: `scenario` holds the mock's answers (the state the program
    // shows), `steps` the locator's steps ({box|click|wait: selector}). Returns one box
    // ({x, y, width, height}) per `box` step. `scenarios` names the mock's scripted scenarios
    // (its terminals, its git) laid under `scenario`.
    Json locate(const Json& scenario, const Json& steps, const std::string& theme = "light",
                const Json& scenarios = Json::array())
    {
        auto [width, height] = window_size();
        Json input = {{"web", std::string(KAVRA_TEST_SOURCE_DIR) + "/../web"},
                      {"dist", KAVRA_WEB_MOCK_DIST},
                      {"width", width},
                      {"height", height},
                      {"theme", theme},
                      {"scenario", scenario},
                      {"scenarios", scenarios},
                      {"steps", steps}};
        std::string out = Locator::instance().request(input);
        auto boxes = Json::parse(out, nullptr, false);
        EXPECT_TRUE(boxes.is_array()) << out;
        return boxes.is_array() ? boxes : Json::array();
    }

    // Waits until the page stops drawing: the screen stays the same for 0.4 s, longer than any
    // animation's frame and shorter than a caret's blink. Bounded: a page that never rests (a
    // spinner) ends the wait after 10 s.
    void wait_for_still_screen()
    {
        std::uint64_t last = 0;
        auto since = std::chrono::steady_clock::now();
        eventually([&] {
            const std::uint64_t now = screen_digest();
            const auto at = std::chrono::steady_clock::now();
            if (now == 0 || now != last) {
                last = now;
                since = at;
                return false;
            }
            return at - since >= std::chrono::milliseconds(400);
        }, std::chrono::seconds(10));
    }

    // A left click at a point of the page (window coordinates). The pause lets the page see the
    // pointer arrive first: WebKit drops the focus change of a click that comes with the motion.
    void click(double x, double y)
    {
        command_output("xdotool mousemove --window " + window_ + " " + std::to_string(static_cast<int>(x)) + " "
                       + std::to_string(static_cast<int>(y)) + " sleep 0.2 click 1");
    }
    // A left click in the middle of a box from `locate`.
    void click(const Json& box)
    {
        ASSERT_TRUE(box.is_object()) << box.dump();
        click(box["x"].get<double>() + box["width"].get<double>() / 2, box["y"].get<double>() + box["height"].get<double>() / 2);
    }

    // A left-button drag between two points of the page (window coordinates), with pauses that
    // let the page see the press and the motion as a user's.
    void drag(double from_x, double from_y, double to_x, double to_y)
    {
        auto point = [](double x, double y) {
            return std::to_string(static_cast<int>(x)) + " " + std::to_string(static_cast<int>(y));
        };
        command_output("xdotool mousemove --window " + window_ + " " + point(from_x, from_y) + " sleep 0.2 mousedown 1 sleep 0.2"
                       + " mousemove --window " + window_ + " " + point((from_x + to_x) / 2, (from_y + to_y) / 2)
                       + " sleep 0.1 mousemove --window " + window_ + " " + point(to_x, to_y) + " sleep 0.2 mouseup 1");
    }

    // Pixels of one exact colour ("#RRGGBB", upper case) in a box from `locate`, grown by
    // `margin` on every side (WebKit may lay a control a few pixels off Chromium's box).
    long box_pixels(const Json& box, const std::string& colour, int margin = 0)
    {
        if (!box.is_object())
            return 0;
        int x = std::max(0, static_cast<int>(box["x"].get<double>()) - margin);
        int y = std::max(0, static_cast<int>(box["y"].get<double>()) - margin);
        int width = static_cast<int>(box["width"].get<double>()) + 2 * margin;
        int height = static_cast<int>(box["height"].get<double>()) + 2 * margin;
        return std::max(0L, window_pixels(window_, x, y, width, height, colour));
    }

    // Keys go to the focused control of the program's window. Letters missing from the keyboard
    // map (Cyrillic here) get key codes of their own, which keep them for the rest of the
    // display's life. GTK translates a key code into a letter when it handles the key, not when
    // the key was pressed, and after a change of the map it asks the X server for the map as it
    // is then: a program that reads its keys late (a busy machine) would translate them with
    // whatever the map holds by that time. So no code is ever taken back or given another letter
    // while keys typed with it may still wait in a program's queue; xdotool, which borrows one
    // code for each missing letter in turn and puts it back, is never left to do so. Spare codes
    // are those without a symbol, then those of media keys (XF86…), which no check presses.
    void type(const std::string& text)
    {
        auto keys = keyboard_map();
        std::vector<int> spare;
        for (const auto& [code, first] : keys) {
            if (first.empty())
                spare.push_back(code);
        }
        for (const auto& [code, first] : keys) {
            if (first.starts_with("XF86"))
                spare.push_back(code);
        }
        std::reverse(spare.begin(), spare.end());
        std::string assign;
        for (std::uint32_t code_point : code_points_beyond_ascii(text)) {
            const std::string name = unicode_keysym(code_point);
            bool mapped = std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return key.second == name; });
            if (mapped)
                continue;
            if (spare.empty()) {
                ADD_FAILURE() << "no spare key code left on the display for " << name;
                return;
            }
            assign += " -e 'keycode " + std::to_string(spare.back()) + " = " + name + "'";
            spare.pop_back();
        }
        if (!assign.empty())
            command_output("xmodmap" + assign);
        command_output("xdotool type --delay 40 " + shell_quoted(text));
    }
    void key(const std::string& name) { command_output("xdotool key " + shell_quoted(name)); }

    void screenshot(const std::string& name)
    {
        command_output("import -silent -window root " + shell_quoted((screenshot_dir() / (name + ".png")).string()));
    }

    // The stored chats as the chat commands answer them, read with the store's own reader.
    std::vector<Json> chats()
    {
        std::vector<Json> out;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "chats", ignored)) {
            if (entry.path().extension() != ".jsonl")
                continue;
            auto chat = chats::parse_chat_file(read_all(entry.path()), entry.path().stem().string());
            if (chat)
                out.push_back(chats::chat_to_json(*chat));
        }
        return out;
    }

private:
    TempDir home_;
    std::string program_path_ = KAVRA_PROGRAM;
    std::optional<ScopedVariable> real_pages_;
    std::unique_ptr<Program> program_;
    std::string window_;
    static inline pid_t window_manager_ = -1;
};

// One event-stream event of an OpenAI-format chat completion that adds `text` to the answer.
inline std::string openai_delta(const std::string& text)
{
    Json chunk = {{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

// The stream's end: the finish reason, the usage and the end marker.
inline std::string openai_finish()
{
    Json finish = {{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}};
    Json usage = {{"choices", Json::array()}, {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 5}}}};
    return "data: " + finish.dump() + "\n\ndata: " + usage.dump() + "\n\ndata: [DONE]\n\n";
}

// A whole OpenAI-format turn that calls one tool.
inline std::string openai_tool_call(const std::string& id, const std::string& name, const Json& input)
{
    Json call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", Json{{"name", name}, {"arguments", input.dump()}}}};
    Json chunk = {{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"tool_calls", Json::array({call})}}}}})}};
    Json finish = {{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}};
    return "data: " + chunk.dump() + "\n\ndata: " + finish.dump() + "\n\ndata: [DONE]\n\n";
}

}  // namespace kavra::test
