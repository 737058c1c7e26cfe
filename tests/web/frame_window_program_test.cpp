// The window frame's ties to the desktop in the real program: the main window asks for the
// user's attention while a run waits for consent, a chat row's menu pins the chat in its file,
// and Alt+Space brings up the quick window, which asks the model and hands its chat over to the
// main window.

#include "web/web_driver.hpp"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

constexpr const char* quick_title = "Быстрый вопрос — Кавра";

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string window_name(const std::string& id)
{
    return trimmed(command_output("xdotool getwindowname " + id + " 2>/dev/null"));
}

// The program's mapped window with this title; empty when none is mapped.
std::string shown_window(pid_t pid, const std::string& title)
{
    for (const auto& id : visible_windows(pid)) {
        if (window_name(id) == title)
            return id;
    }
    return {};
}

// Whether the window's WM_HINTS carry the urgency bit, as xprop reads them.
bool urgent(const std::string& id)
{
    return command_output("xprop -id " + id + " WM_HINTS 2>/dev/null").find("urgency hint bit is set") != std::string::npos;
}

std::string active_window() { return trimmed(command_output("xdotool getactivewindow 2>/dev/null")); }

// The window holding the keyboard focus. openbox now and then leaves `_NET_ACTIVE_WINDOW` unset
// when a window is handed the focus right after another one hides, although the focus (and every
// key typed) goes to the new window; the focus is what the user feels.
std::string focused_window() { return trimmed(command_output("xdotool getwindowfocus -f 2>/dev/null")); }

// The program's descendants whose command name starts with `name` (WebKit's web processes
// show as "WebKitWebProces", cut to fifteen characters).
std::vector<pid_t> descendants_named(pid_t root, const std::string& name)
{
    std::multimap<pid_t, std::pair<pid_t, std::string>> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid …", where comm may itself hold spaces and parentheses.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
            continue;
        children.emplace(parent, std::make_pair(std::stoi(pid), stat.substr(open + 1, close - open - 1)));
    }
    std::vector<pid_t> found, todo = {root};
    while (!todo.empty()) {
        pid_t at = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(at);
        for (auto it = from; it != to; ++it) {
            todo.push_back(it->second.first);
            if (it->second.second.starts_with(name))
                found.push_back(it->second.first);
        }
    }
    return found;
}

// Holds processes stopped (SIGSTOP) until the holder ends or lets them go.
class Stopped {
public:
    explicit Stopped(std::vector<pid_t> pids) : pids_(std::move(pids))
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGSTOP);
    }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume()
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGCONT);
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

// A model server that answers every chat-completions request with the turns in order, the last
// one again once they run out.
ScriptedHttpServer::Script scripted_turns(std::vector<std::string> turns)
{
    return [turns = std::move(turns)](const RecordedRequest& request, std::size_t index) {
        if (!request.target.ends_with("/chat/completions"))
            return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
        return ScriptedReply::sse({turns[std::min(index, turns.size() - 1)]});
    };
}

Json stored_chat(const std::string& id, const std::string& title)
{
    const std::int64_t at = 1760000000000;
    return Json{{"id", id},          {"title", title}, {"providerId", "p1"}, {"model", "fake-model"},
                {"pinned", false},   {"createdAt", at}, {"updatedAt", at},   {"messages", Json::array()}};
}

class FrameWindowProgramTest : public WebProgramTest {};

TEST_F(FrameWindowProgramTest, MainWindowIsUrgentWhileACommandWaitsForConsent)
{
    ScriptedHttpServer model(answering_titles("Тестовый чат", scripted_turns({
        openai_tool_call("t1", "Bash", Json{{"command", "ls"}, {"description", "Список"}}),
        openai_delta("Готово.") + openai_finish(),
    })));
    seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
          {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}}});
    start();
    wait_for_page("light");
    EXPECT_FALSE(urgent(main_window()));
    type("Покажи файлы");
    key("Return");

    ASSERT_TRUE(wait_answer_requests(model, 1));
    EXPECT_TRUE(eventually([&] { return urgent(main_window()); }))
        << command_output("xprop -id " + main_window() + " WM_HINTS");
    screenshot("frame-window-consent-light");
    // The question line keeps the focus until a click on the message list.
    const auto [width, height] = window_size();
    const double middle_x = width / 2.0;
    const double middle_y = height / 2.0;
    ASSERT_TRUE(answer_until(
        model, [&] { click(middle_x, middle_y); }, [&] { key("1"); }, 2)) << "the command was not allowed";
    EXPECT_TRUE(eventually([&] { return !urgent(main_window()); }))
        << command_output("xprop -id " + main_window() + " WM_HINTS");
    EXPECT_EQ(program().stop(), 0) << log();
}

TEST_F(FrameWindowProgramTest, ChatRowMenuPinsTheChatInItsFile)
{
    ScriptedHttpServer model;
    Json chat = stored_chat("report", "Отчёт");
    auto seeded = seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
                        {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}},
                        {"local_chat_save", Json{{"chat", chat}}}});
    start();
    wait_for_page("light");
    wait_for_still_screen();

    Json meta = chat;
    meta.erase("messages");
    Json scenario = {{"settings_get", Json{{"value", seeded[1]["result"]}}},
                     {"providers_list", Json{{"value", Json::array({seeded[0]["result"]})}}},
                     {"local_chats_list", Json{{"value", Json::array({meta})}}},
                     {"local_chat_get", Json{{"value", chat}}}};
    const std::string menu_button = "li[data-chat-id='report'] button[aria-label='Действия с чатом']";
    const std::string pin = "button[role=menuitem]:has-text('Закрепить')";
    Json boxes = locate(scenario, Json::array({Json{{"box", menu_button}}, Json{{"click", menu_button}}, Json{{"box", pin}}}));
    ASSERT_EQ(boxes.size(), 2u);

    auto pinned = [&] {
        for (const auto& stored : chats()) {
            if (stored.value("id", "") == "report")
                return stored.value("pinned", false);
        }
        return false;
    };
    click(boxes[0]);
    wait_for_still_screen();
    screenshot("frame-window-row-menu-light");
    click(boxes[1]);
    EXPECT_TRUE(eventually(pinned)) << (chats().empty() ? std::string("no chat") : chats()[0].dump());
    EXPECT_EQ(program().stop(), 0) << log();
}

// openbox on a configuration of its own that binds no keys, so Alt+Space is the program's.
class QuickWindowProgramTest : public WebProgramTest {
public:
    static void SetUpTestSuite()
    {
        if (!has_display())
            return;
        config_ = std::make_unique<TempDir>();
        const auto rc = config_->path() / "rc.xml";
        write_file(rc, openbox_keyless_config);
        start_window_manager(rc.string());
    }

    static void TearDownTestSuite()
    {
        WebProgramTest::TearDownTestSuite();
        config_.reset();
    }

private:
    static inline std::unique_ptr<TempDir> config_;
};

// A start under a window manager, its quick window and its end write no GTK or GDK critical
// warning: each one is a call on a window in a state it cannot take.
TEST_F(QuickWindowProgramTest, StartAndQuickWindowPrintNoCriticalWarning)
{
    seed({{"settings_set", Json{{"patch", Json{{"theme", "light"}}}}}});
    start();
    wait_for_page("light");
    const pid_t pid = program().pid();
    key("alt+space");
    std::string quick;
    ASSERT_TRUE(eventually([&] { return !(quick = shown_window(pid, quick_title)).empty(); })) << log();
    EXPECT_EQ(program().stop(), 0) << log();
    const std::string written = log();
    EXPECT_EQ(written.find("-CRITICAL"), std::string::npos) << written;
}

TEST_F(QuickWindowProgramTest, AltSpaceAsksAndHandsTheChatToTheMainWindow)
{
    ScriptedHttpServer model(answering_titles("Тестовый чат", scripted_turns({openai_delta("Четыре.\n\nДва и два — четыре.") + openai_finish()})));
    seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
          {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}}});
    start();
    wait_for_page("light");
    const pid_t pid = program().pid();

    key("alt+space");
    std::string quick;
    ASSERT_TRUE(eventually([&] { return !(quick = shown_window(pid, quick_title)).empty(); })) << log();
    EXPECT_EQ(window_size_of(quick).first, 720);
    // Typed as soon as the window has the focus, as a user types after the shortcut: no key may
    // be lost while the page is still loading or its question line is not focused yet.
    ASSERT_TRUE(eventually([&] { return active_window() == quick || focused_window() == quick; }))
        << active_window() << " is active and " << focused_window() << " focused, not " << quick;
    const int asking = window_size_of(quick).second;
    type("Сколько будет 2+2?");
    // Enter before the question line exists, or before the model list has come, sends nothing
    // and leaves the question in the line: pressed again until the question goes.
    ASSERT_TRUE(answer_until(model, [] {}, [&] { key("Return"); }, 1)) << log();
    EXPECT_EQ(user_texts(answer_requests(model)[0]),
              std::vector<std::string>{"Сколько будет 2+2?"});
    auto answered = [&] {
        auto stored = chats();
        return stored.size() == 1 && !stored[0]["messages"].empty()
            && stored[0]["messages"].back().value("status", "") == "done"
            && stored[0]["messages"].back().value("role", "") == "assistant";
    };
    EXPECT_TRUE(eventually(answered)) << log();
    // The card alone is a pixel or so above the least height: the answer makes it grow.
    EXPECT_TRUE(eventually([&] { return window_size_of(quick).second > std::max(asking, 76); }))
        << asking << " before, " << window_size_of(quick).second << " now";
    wait_for_still_screen();
    screenshot("quick-window-answer-light");

    key("ctrl+o");
    EXPECT_TRUE(eventually([&] { return shown_window(pid, quick_title).empty(); })) << log();
    EXPECT_TRUE(eventually([&] { return active_window() == main_window() || focused_window() == main_window(); }))
        << active_window() << " is active and " << focused_window() << " focused, not " << main_window();
    EXPECT_EQ(window_name(main_window()), "Кавра");
    // The main window shows that chat: what is typed there goes on in it.
    wait_for_still_screen();
    type("ещё");
    key("Return");
    auto followed = [&] {
        auto stored = chats();
        if (stored.size() != 1)
            return false;
        std::vector<std::string> questions;
        for (const auto& message : stored[0]["messages"]) {
            if (message.value("role", "") == "user")
                questions.push_back(message.value("content", ""));
        }
        return questions == std::vector<std::string>{"Сколько будет 2+2?", "ещё"};
    };
    EXPECT_TRUE(eventually(followed)) << (chats().empty() ? std::string("no chat") : chats()[0].dump());
    screenshot("quick-window-handed-over-light");

    key("alt+space");
    ASSERT_TRUE(eventually([&] { return !(quick = shown_window(pid, quick_title)).empty(); })) << log();
    wait_for_still_screen();
    key("Escape");
    EXPECT_TRUE(eventually([&] { return shown_window(pid, quick_title).empty(); })) << log();
    EXPECT_EQ(program().stop(), 0) << log();
}

// A question typed at once after the shortcut reaches the model whole even when its keys are
// read late: by a quick page that has not loaded yet when the window shows (its web process is
// held up, so the window shows without it), or by the program itself, busy while the keys are
// typed (held up until they all wait in its queue).
TEST_F(QuickWindowProgramTest, QuestionTypedAtOnceArrivesWholeWhenItsKeysAreReadLate)
{
    enum class HeldUp { page, program };
    struct Case {
        const char* name;
        HeldUp held_up;
    };
    const Case cases[] = {
        {"the page has not loaded when the window shows", HeldUp::page},
        {"the program reads the keys after they were typed", HeldUp::program},
    };
    const std::string question = "Сколько будет 2+2?";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer model(answering_titles("Тестовый чат", scripted_turns({openai_delta("Четыре.") + openai_finish()})));
        seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
              {"settings_set", Json{{"patch", Json{{"theme", "light"}}}}}});
        start();
        wait_for_page("light");
        const pid_t pid = program().pid();

        std::optional<Stopped> held;
        if (row.held_up == HeldUp::page) {
            auto pages = descendants_named(pid, "WebKitWebProces");
            ASSERT_FALSE(pages.empty()) << "no web process under " << pid;
            held.emplace(pages);
        }
        key("alt+space");
        std::string quick;
        ASSERT_TRUE(eventually([&] { return !(quick = shown_window(pid, quick_title)).empty(); })) << log();
        ASSERT_TRUE(eventually([&] { return active_window() == quick || focused_window() == quick; }))
            << active_window() << " is active and " << focused_window() << " focused, not " << quick;
        if (row.held_up == HeldUp::program) {
            wait_for_still_screen();
            held.emplace(std::vector<pid_t>{pid});
        }
        type(question);
        held.reset();
        // Enter before the question line exists, or before the model list has come, sends
        // nothing: pressed again until the question goes.
        ASSERT_TRUE(answer_until(model, [] {}, [&] { key("Return"); }, 1)) << log();
        EXPECT_EQ(user_texts(answer_requests(model)[0]), std::vector<std::string>{question});
        EXPECT_EQ(program().stop(), 0) << log();
    }
}

}  // namespace
}  // namespace kavra::test
