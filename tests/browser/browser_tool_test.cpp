/*
 * Drives the browser tool against a real Chromium and a page server scripted here, and checks the
 * exact texts, metadata and files that come back. The fixture keeps one runtime, server and
 * browser for the suite; its helpers turn a chat name and a JSON action into a coroutine on that
 * runtime while the test thread waits for the result. Tabs are keyed by chat name, so tests using
 * different names work on different pages. Some checks look from outside, through /proc, signals
 * and the file system. Two tests take the shared browser down, so a test must open its own page
 * first and not count on a tab left by another.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "agent/runtime/tool_outcome.hpp"
#include "agent/tools/files/picture_file.hpp"
#include "computer/encode_jpeg.hpp"
#include "browser/browser.hpp"
#include "browser/browser_test_support.hpp"
#include "agent/tools/browser/browser_tool.hpp"
#include "core/atomic_file.hpp"
#include "core/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavra::browser {
namespace {

using namespace std::chrono_literals;
using agent::ToolOutcome;
using agent::browser_tool;
using agent::page_screenshot_attachment;
using test::ScriptedHttpServer;
using test::ScriptedReply;

// Title and body go in unescaped, so callers can pass markup, handlers and scripts, and must
// themselves avoid characters that would break the page.
std::string page(const std::string& title, const std::string& body)
{
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body>" + body
           + "</body></html>";
}

// A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Answers with status 200 for whatever path is asked: an unknown one, "/next" included, gets the
// last page. A mistyped path in a test therefore shows up as a wrong title and not as an HTTP
// error.
ScriptedReply serve(const test::RecordedRequest& request, std::size_t)
{
    // The query is cut off before matching: submitting the form on "/form" asks for "/done?q=..."
    // and must still reach "/done". Without a '?', find gives npos and substr keeps the whole
    // target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::string html;
    if (path == "/")
        html = page("Тест", "<p>Привет</p><button>Один</button><a href=\"/next\">Дальше</a>");
    else if (path == "/many")
        html = page("Много", repeated("<button>b</button>", 301));
    else if (path == "/plain")
        html = page("Текст", "<p>Только текст</p>");
    else if (path == "/kinds")
        html = page("Виды",
                    "<button disabled>off</button><button style=\"opacity:0\">ghost</button>"
                    "<input type=checkbox checked aria-label=one><div role=checkbox>two</div>"
                    "<input placeholder=plain><input type=search placeholder=find><input type=submit value=go>"
                    "<select name=pick><option>x</option></select><details><summary>more</summary></details>"
                    "<div role=tab>tab1</div><a href=\"/next\">link</a>");
    else if (path == "/text20000")
        html = page("T", std::string(20000, 'a'));
    else if (path == "/text20001")
        html = page("T", std::string(20001, 'a'));
    else if (path == "/click")
        html = page("Клик",
                    "<script>window.downs = 0; document.addEventListener('mousedown', () => window.downs++);</script>"
                    "<button>1</button><button>2</button>"
                    "<button onclick=\"document.title = 'нажата 3'\">3</button>");
    else if (path == "/form")
        html = page("Форма", "<form action=\"/done\"><input name=q></form><input id=other>");
    else if (path == "/done")
        html = page("Готово", "<p>отправлено</p>");
    else
        html = page("Дальше", "<p>next</p>");
    return ScriptedReply::text(200, html, "text/html; charset=utf-8");
}

// A wrapper around the real browser that notes the arguments it was given.
constexpr const char* wrapper_script = R"(#!/bin/bash
printf '%s\n' "$@" > "$(dirname "$0")/args"
exec /usr/bin/chromium "$@"
)";

// One real browser for the whole suite: starting Chromium is the slow part.
class BrowserToolTest : public ::testing::Test {
protected:
    // Builds in order of dependence: the folder first, since the paths below lie in it, then the
    // environment, then the runtime and server, and last the browser, which is handed the runtime.
    static void SetUpTestSuite()
    {
        home_ = new test::TempDir();
        std::filesystem::create_directories(home_->path() / "bin");
        // The wrapper must be executable and come first on PATH, so that a lookup of "chromium"
        // finds it. It then execs the real program by absolute path, which avoids finding itself
        // again and keeps the same process id. Each start overwrites "args", so that file
        // describes the latest start only.
        test::write_file(home_->path() / "bin" / "chromium", wrapper_script);
        std::filesystem::permissions(home_->path() / "bin" / "chromium", std::filesystem::perms::owner_all);
        const char* old_path = std::getenv("PATH");
        path_ = new test::ScopedEnv("PATH", (home_->path() / "bin").string() + ":" + (old_path ? old_path : ""));
        log_ = new test::ScopedEnv("KAVRA_CDP_LOG", (home_->path() / "cdp.log").string());
        runtime_ = new Runtime(Runtime::Threads{2, 1});
        server_ = new ScriptedHttpServer(serve);
        Timing timing;
        timing.page_ready_first = 10ms;
        timing.page_ready_poll = 20ms;
        timing.page_ready_limit = 5s;
        timing.page_ready_settle = 10ms;
        browser_ = new Browser(home_->path() / "browser", timing, *runtime_);
    }

    // Undoes the setup in exact reverse. The close is a coroutine that needs a running runtime, so
    // it comes before any delete, and the browser goes before the runtime it was given.
    static void TearDownTestSuite()
    {
        test::run_task(*runtime_, test::run_void(browser_->close()));
        delete browser_;
        delete server_;
        delete runtime_;
        delete log_;
        delete path_;
        delete home_;
    }

    // Blocks the calling thread until the tool has finished, so call it from a test thread and not
    // from a coroutine on the runtime, where it would hold up a thread that the task may need.
    static ToolOutcome act(const std::string& chat, Json input)
    {
        return test::run_task(*runtime_, browser_tool(*browser_, chat, std::move(input)));
    }
    // Gives back the tool's outcome for the opened page; tests that only need the page loaded
    // ignore it.
    static ToolOutcome open(const std::string& chat, const std::string& path)
    {
        return act(chat, Json{{"action", "open"}, {"url", server_->base() + path}});
    }
    static ToolOutcome eval(const std::string& chat, const std::string& script)
    {
        return act(chat, Json{{"action", "eval"}, {"script", script}});
    }

    // Reads the browser's state while holding what acquire() gave, which lives until the coroutine
    // ends. Gives -1 when no browser is live or it has no child process, so check the result
    // before using it as a pid.
    static asio::awaitable<pid_t> browser_pid()
    {
        auto held = co_await browser_->acquire();
        co_return browser_->live() && browser_->live()->child ? browser_->live()->child->pid() : -1;
    }
    // Not a pure query: a dead browser is dropped first, so that live() afterwards tells the
    // present state and not that of the last call.
    static asio::awaitable<bool> still_live()
    {
        auto held = co_await browser_->acquire();
        browser_->drop_if_dead();
        co_return browser_->live().has_value();
    }
    // Copies the target ids out, keyed by chat name, so the caller can compare them after the lock
    // is released. With no live browser the map is empty.
    static asio::awaitable<std::map<std::string, std::string>> targets()
    {
        auto held = co_await browser_->acquire();
        std::map<std::string, std::string> ids;
        if (browser_->live())
            for (const auto& [key, tab] : browser_->live()->tabs)
                ids[key] = tab.target_id;
        co_return ids;
    }

    // Static because gtest makes a new fixture object for each test, while these must outlast them
    // all. Plain pointers let the suite hooks fix the moment and order of creation and
    // destruction.
    static test::TempDir* home_;
    static test::ScopedEnv* path_;
    static test::ScopedEnv* log_;
    static Runtime* runtime_;
    static ScriptedHttpServer* server_;
    static Browser* browser_;
};

// All null until SetUpTestSuite has run, so nothing may use them during static initialisation.
test::TempDir* BrowserToolTest::home_ = nullptr;
test::ScopedEnv* BrowserToolTest::path_ = nullptr;
test::ScopedEnv* BrowserToolTest::log_ = nullptr;
Runtime* BrowserToolTest::runtime_ = nullptr;
ScriptedHttpServer* BrowserToolTest::server_ = nullptr;
Browser* BrowserToolTest::browser_ = nullptr;

TEST_F(BrowserToolTest, OpenReadsThePageAtItsNormalisedAddress)
{
    // The blanks around the address must be trimmed, and the bare host must gain its "/", as the
    // expected address below shows.
    auto outcome = act("c1", Json{{"action", "open"}, {"url", " " + server_->base() + " "}});
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    const std::string address = server_->base() + "/";
    // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test. The
    // same form is used throughout these tests.
    EXPECT_EQ(outcome.text.rfind("Страница: Тест\nАдрес: " + address + "\n\nПривет", 0), 0u) << outcome.text;
    EXPECT_NE(outcome.text.find("\n\nЭлементы (номер — для click и type):\n[1] кнопка «Один»\n[2] ссылка «Дальше» → "
                                + server_->base() + "/next\n"),
              std::string::npos)
        << outcome.text;
    // Compares the whole object, so an extra or missing key fails as well. The two elements are
    // the button and the link; the paragraph does not count.
    EXPECT_EQ(outcome.meta, (Json{{"elements", 2}, {"title", "Тест"}, {"url", address}}));

    // The browser got the fixed arguments, the sandbox switch only because the tests run as root.
    std::vector<std::string> args;
    // The open above made sure that a browser has started, so the wrapper has written this file,
    // one argument per line.
    std::ifstream in(home_->path() / "bin" / "args");
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    auto expected = browser_arguments(home_->path() / "browser" / "profile", ::geteuid() == 0);
    EXPECT_EQ(args, expected);
    // The root-only switch makes 22 arguments out of 21. With 22, the last two sit at indexes 20
    // and 21, so index 19 puts the switch right before them.
    ASSERT_EQ(args.size(), ::geteuid() == 0 ? 22u : 21u);
    EXPECT_EQ(args.front(), "--user-data-dir=" + (home_->path() / "browser" / "profile").string());
    if (::geteuid() == 0) {
        EXPECT_EQ(args[19], "--no-sandbox");
    }
    EXPECT_EQ(args[args.size() - 2], "--remote-debugging-pipe");
    EXPECT_EQ(args.back(), "about:blank");
}

// Socket inodes held by a process (its /proc folder).
std::set<std::string> socket_inodes(const std::filesystem::path& process)
{
    std::set<std::string> inodes;
    // With an error code the iterator does not throw: a process that has ended, or whose folder
    // may not be read, simply adds nothing.
    std::error_code unreadable;
    for (const auto& fd : std::filesystem::directory_iterator(process / "fd", unreadable)) {
        // A descriptor can be closed between the listing and this read. The target is then empty
        // and fails the prefix test.
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
        // The link reads like "socket:[12345]", 14 characters: the prefix takes 8 and the closing
        // bracket 1, so substr(8, 14 - 9) leaves the 5 digits.
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// Socket inodes of every process whose command line names the agent's profile, less those this
// test program holds too (the page server's, which the browser inherits).
std::set<std::string> profile_socket_inodes(const std::string& profile)
{
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Arguments in cmdline are separated by NUL bytes, but the profile path stands whole
        // inside one argument, so a plain search finds it. Child processes count too if their
        // command line carries the path.
        if (test::read_file(entry.path() / "cmdline").find(profile) != std::string::npos)
            inodes.merge(socket_inodes(entry.path()));
    }
    for (const auto& ours : socket_inodes("/proc/self"))
        inodes.erase(ours);
    return inodes;
}

// Inodes of the listening TCP sockets of the machine, IPv4 and IPv6.
std::set<std::string> listening_tcp_inodes()
{
    std::set<std::string> inodes;
    // IPv6 sockets are listed in a table of their own, so reading only the first would miss a
    // listener there.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(test::read_file(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            // Reading by whitespace swallows the padding between columns, which keeps the field
            // indexes steady from row to row.
            std::istringstream fields(line);
            std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
            // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode
            if (field.size() > 9 && field[3] == "0A")
                inodes.insert(field[9]);
        }
    }
    return inodes;
}

// The browser is driven over a pipe: nothing else on the machine can reach its DevTools, so no
// process of the agent's browser listens on a TCP port, and its traffic log is the user's alone.
TEST_F(BrowserToolTest, BrowserListensOnNoPortAndItsLogIsPrivate)
{
    auto outcome = open("c9", "/");
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    const auto sockets = profile_socket_inodes((home_->path() / "browser" / "profile").string());
    // An empty set would let the loop below pass without having compared anything, so finding the
    // browser's sockets is a condition of the test.
    ASSERT_FALSE(sockets.empty()) << "no process of the profile found";
    for (const auto& inode : listening_tcp_inodes())
        EXPECT_EQ(sockets.count(inode), 0u) << "the browser listens on TCP (socket " << inode << ")";

    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the mode
    // must be exactly read and write for the owner.
    struct stat info {};
    ASSERT_EQ(::stat((home_->path() / "cdp.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(BrowserToolTest, OpenRefusals)
{
    // The port must have no listener, since the last row expects the browser's own
    // refused-connection error. The other rows cover a wrong scheme, a missing scheme and a blank
    // address, which counts as not given.
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/";
    struct Row {
        std::string url;
        std::string text;
    };
    const Row rows[] = {
        {"file:///etc/hosts", "браузер агента открывает только http(s)-ссылки"},
        {"example", "нужна ссылка http(s)://…"},
        {"  ", "не задано поле «url»"},
        {refused, "страница не открылась: net::ERR_CONNECTION_REFUSED"},
    };
    for (const Row& row : rows) {
        // Adds the address to any failure message, as the rows share the same assertions.
        SCOPED_TRACE(row.url);
        auto outcome = act("c1", Json{{"action", "open"}, {"url", row.url}});
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.text);
    }
}

TEST_F(BrowserToolTest, SnapshotListsWhatCanBeUsed)
{
    // The page has 301 buttons, one over the limit: the list must stop at [300] and say so, and
    // the metadata counts the elements listed, not those on the page.
    auto many = open("c2", "/many");
    EXPECT_NE(many.text.find("[300] кнопка «b»\n… показаны первые 300 элементов\n"), std::string::npos);
    EXPECT_EQ(many.text.find("[301]"), std::string::npos);
    EXPECT_EQ(many.meta["elements"], 300);

    // With nothing to use on the page, the heading of the element list must be left out too.
    auto plain = open("c2", "/plain");
    EXPECT_EQ(plain.text.find("Элементы"), std::string::npos) << plain.text;

    auto kinds = open("c2", "/kinds");
    const std::string base = server_->base();
    // The disabled and the transparent button come first in the page yet take no number, so the
    // checkbox is [1]. Labels come from different places: aria-label for "one", the placeholder
    // for "plain", the chosen option and not the name for the list.
    EXPECT_NE(kinds.text.find("[1] флажок ☑ «one»\n[2] флажок ☐ «two»\n[3] поле «plain»\n[4] поле search «find»\n"
                              "[5] кнопка «go»\n[6] список «x»\n[7] summary «more»\n[8] tab «tab1»\n"
                              "[9] ссылка «link» → "
                              + base + "/next\n"),
              std::string::npos)
        << kinds.text;
    EXPECT_EQ(kinds.text.find("«off»"), std::string::npos);
    EXPECT_EQ(kinds.text.find("«ghost»"), std::string::npos);
    // Numbered elements carry the data-kavra-i attribute, by which the page is addressed later.
    // Both skipped buttons must lack it, or they could still be reached by number.
    auto marked = eval("c2", "[...document.querySelectorAll('button')].map(b => b.hasAttribute('data-kavra-i'))");
    EXPECT_EQ(marked.text, "[\n  false,\n  false\n]");

    // The two pages stand on either side of the limit: 20000 characters pass whole, while 20001
    // are cut to 20000 and followed by a note.
    auto exact = open("c2", "/text20000");
    EXPECT_EQ(exact.text.find("обрезан"), std::string::npos);
    auto longer = open("c2", "/text20001");
    EXPECT_NE(longer.text.find(std::string(20000, 'a') + "\n… текст страницы обрезан"), std::string::npos);
}

TEST_F(BrowserToolTest, ClickAndTypeActOnNumberedElements)
{
    open("c3", "/click");
    auto missing = act("c3", Json{{"action", "click"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "не задано поле «index» — номер элемента из snapshot");
    // The page counts mouse presses, so zero shows that the refused click pressed nothing at all.
    EXPECT_EQ(eval("c3", "window.downs").text, "0");
    // The index is given as a string on purpose: "3" must work like 3. The new title, set by the
    // button's handler, shows that the returned page was read after the click.
    auto clicked = act("c3", Json{{"action", "click"}, {"index", "3"}});
    ASSERT_FALSE(clicked.is_error) << clicked.text;
    EXPECT_EQ(clicked.text.rfind("Страница: нажата 3\n", 0), 0u) << clicked.text;

    open("c3", "/form");
    // Takes away the second input after it was numbered, so its number is stale. The trailing ",
    // 1" only gives the script a value, as remove() returns undefined.
    eval("c3", "document.querySelector('[data-kavra-i=\"2\"]').remove(), 1");
    auto gone = act("c3", Json{{"action", "type"}, {"index", 2}, {"text", "x"}});
    EXPECT_TRUE(gone.is_error);
    EXPECT_EQ(gone.text, "элемента [2] нет на странице — посмотрите её заново (snapshot)");
    // The text for the missing element must not have landed in the one that remains.
    EXPECT_EQ(eval("c3", "document.querySelector('input').value").text, "");

    // Unlike the index, submit must be a real boolean: the string "true" types the text but leaves
    // the form unsent, so the title is still that of the form.
    auto not_submitted = act("c3", Json{{"action", "type"}, {"index", 1}, {"text", "кот"}, {"submit", "true"}});
    ASSERT_FALSE(not_submitted.is_error) << not_submitted.text;
    EXPECT_EQ(not_submitted.text.rfind("Страница: Форма\n", 0), 0u);
    EXPECT_EQ(eval("c3", "document.querySelector('input').value").text, "кот");
    auto submitted = act("c3", Json{{"action", "type"}, {"index", 1}, {"text", "пёс"}, {"submit", true}});
    ASSERT_FALSE(submitted.is_error) << submitted.text;
    EXPECT_EQ(submitted.text.rfind("Страница: Готово\n", 0), 0u) << submitted.text;
    // Going back relies on the submission just above having added "/done" to the tab's history.
    auto back = act("c3", Json{{"action", "back"}});
    EXPECT_EQ(back.text.rfind("Страница: Форма\n", 0), 0u) << back.text;
}

TEST_F(BrowserToolTest, EvalWritesValuesForTheModel)
{
    struct Row {
        std::string script;
        std::string text;
    };
    // Strings come back without quotes, objects as JSON with sorted keys and an indent of two, and
    // a promise is awaited for its value. The last row is cut from 50000 to 20000 characters with
    // no note added, unlike the page text.
    const Row rows[] = {
        {"1+1", "2"},
        {"'abc'", "abc"},
        {"undefined", "(нет значения)"},
        {"({b:1,a:[2]})", "{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}"},
        {"new Promise(r => setTimeout(() => r('later'), 300))", "later"},
        {"'x'.repeat(50000)", std::string(20000, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        auto outcome = eval("c4", row.script);
        EXPECT_FALSE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.text);
    }
    // A statement must work as well as the expressions above. Only the start is compared, so more
    // text may follow the message.
    auto thrown = eval("c4", "throw new Error('плохо')");
    EXPECT_TRUE(thrown.is_error);
    EXPECT_EQ(thrown.text.rfind("Error: плохо", 0), 0u) << thrown.text;
    auto empty = act("c4", Json{{"action", "eval"}, {"script", " "}});
    EXPECT_EQ(empty.text, "не задано поле «script»");
    // Action names are case-sensitive: "Open" is unknown, and the answer repeats it as given and
    // lists the valid ones.
    auto unknown = act("c4", Json{{"action", "Open"}});
    EXPECT_TRUE(unknown.is_error);
    EXPECT_EQ(unknown.text,
              "неизвестное действие «Open»: open, snapshot, click, type, back, screenshot, eval, close");
}

TEST_F(BrowserToolTest, ChatsGetTheirOwnTabsAndCloseGivesAFreshOne)
{
    // Both at once: the browser's lock runs them one after another, each on its own tab.
    auto plain = std::async(std::launch::async, [] { return open("c5", "/plain"); });
    auto root = std::async(std::launch::async, [] { return open("c6", "/"); });
    // get() waits for each call to end. The titles show that neither chat received the other's
    // page, and the target ids below that the tabs really differ.
    EXPECT_EQ(plain.get().meta["title"], "Текст");
    EXPECT_EQ(root.get().meta["title"], "Тест");
    auto ids = test::run_task(*runtime_, targets());
    ASSERT_EQ(ids.count("c5"), 1u);
    ASSERT_EQ(ids.count("c6"), 1u);
    EXPECT_NE(ids["c5"], ids["c6"]);

    EXPECT_EQ(act("c5", Json{{"action", "close"}}).text, "Вкладка закрыта.");
    // Closing a tab that is already closed gives the same answer and no error.
    EXPECT_EQ(act("c5", Json{{"action", "close"}}).text, "Вкладка закрыта.");
    // An input without an action acts as a snapshot. The closed chat gets a new tab, so the title
    // is empty and the address is about:blank, not "/plain".
    auto fresh = act("c5", Json::object());
    EXPECT_EQ(fresh.text.rfind("Страница: \nАдрес: about:blank\n", 0), 0u) << fresh.text;
}

TEST_F(BrowserToolTest, ScreenshotsAreNumberedFilesShownAsJpeg)
{
    open("c_1-x", "/");
    auto first = act("c_1-x", Json{{"action", "screenshot"}});
    auto second = act("c_1-x", Json{{"action", "screenshot"}});
    ASSERT_FALSE(second.is_error) << second.text;
    const auto shots = home_->path() / "browser" / "shots";
    // A file name is the chat name, the process id and a number. The underscore of "c_1-x" is
    // dropped and the hyphen kept, which gives "c1-x".
    const std::string stem = "c1-x-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(first.meta.is_object());
    const std::string first_path = first.meta["image"].get<std::string>();
    const std::string second_path = second.meta["image"].get<std::string>();
    EXPECT_EQ(std::filesystem::path(second_path).parent_path(), shots);
    const std::string first_name = std::filesystem::path(first_path).filename().string();
    const std::string second_name = std::filesystem::path(second_path).filename().string();
    EXPECT_EQ(first_name.rfind(stem, 0), 0u) << first_name;
    // Numbers count on from the browser's start; the second is one more than the first.
    const auto number = [&](const std::string& name) { return std::stoi(name.substr(stem.size())); };
    EXPECT_EQ(number(second_name), number(first_name) + 1);
    EXPECT_EQ(second.text, "Снимок страницы " + server_->base() + "/ показан пользователю (файл " + second_path + ").");

    const auto attachments = home_->path() / "attachments";
    // Works from the saved PNG and a separate folder for attachments; the result is a JPEG scaled
    // to the size worked out below.
    auto shot = page_screenshot_attachment(attachments, second_path);
    ASSERT_TRUE(shot) << shot.error().message;
    // The box rule applies to the PNG's own size (the window's 1280 wide viewport).
    auto png = agent::decode_picture(test::read_file(second_path));
    ASSERT_TRUE(png) << png.error().message;
    EXPECT_EQ(png->width, 1280u);
    const auto fitted = computer::fitted_size(png->width, png->height);
    EXPECT_EQ(shot->width, fitted.width);
    EXPECT_EQ(shot->height, fitted.height);
    // The two checks above compare with this same function's result, so a fixed case pins the
    // function itself: 1280 by 900 must come out 1138 wide.
    EXPECT_EQ(computer::fitted_size(1280, 900).width, 1138u);
    EXPECT_EQ(shot->attachment.mime, "image/jpeg");
}

// Screenshots last for the program's run: the first one of a run removes those that ended runs
// left, the end of the run removes its own, and each is written whole or not at all.
TEST_F(BrowserToolTest, ScreenshotsLastOneRunAndAreWrittenWhole)
{
    // A browser of its own over its own folder: the suite's one has taken its first shot already.
    const auto dir = home_->path() / "browser-runs";
    const auto shots = dir / "shots";
    std::filesystem::create_directories(shots);
    // Makes a process id that belongs to an ended program: the child leaves at once through _exit,
    // which skips the exit handlers inherited from the test program, and waitpid reaps it so that
    // it does not linger as a zombie.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string of_ended_run = "c9-" + std::to_string(ended) + "-3.png";
    // The parent of this test program is still running, so a file with its id stands for another
    // live run and must survive, as must the unrelated notes.txt.
    const std::string of_running_program = "c9-" + std::to_string(::getppid()) + "-1.png";
    for (const std::string& name : {of_ended_run, of_running_program, std::string("notes.txt")})
        test::write_file(shots / name, "old");

    std::filesystem::path saved;
    {
        // Lives only within this block, because the checks after it depend on its destruction
        // having removed its own screenshot.
        Browser own(dir, browser_->timing(), *runtime_);
        const auto act_on = [&](Json input) { return test::run_task(*runtime_, browser_tool(own, "c9", std::move(input))); };
        auto opened = act_on(Json{{"action", "open"}, {"url", server_->base() + "/"}});
        ASSERT_FALSE(opened.is_error) << opened.text;
        const auto first = shots / ("c9-" + std::to_string(::getpid()) + "-1.png");
        {
            // Makes the write fail at its last step, the rename, and only for the first
            // screenshot's path. The call must report an error and leave no file under that name.
            ScopedAtomicWriteFault fault({.fail_at = AtomicWriteStep::rename, .only_for = first});
            auto refused = act_on(Json{{"action", "screenshot"}});
            EXPECT_TRUE(refused.is_error) << refused.text;
        }
        EXPECT_FALSE(std::filesystem::exists(first));
        auto shot = act_on(Json{{"action", "screenshot"}});
        ASSERT_FALSE(shot.is_error) << shot.text;
        saved = shot.meta["image"].get<std::string>();
        EXPECT_TRUE(std::filesystem::exists(saved));
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(shots))
            names.insert(entry.path().filename().string());
        // Compares the full listing: the ended run's file is gone, and the failed write has left
        // no temporary file behind. The saved name comes from the metadata, since the failed try
        // may have used up a number.
        EXPECT_EQ(names, (std::set<std::string>{of_running_program, "notes.txt", saved.filename().string()}));
        test::run_task(*runtime_, test::run_void(own.close()));
    }
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_TRUE(std::filesystem::exists(shots / of_running_program));
    EXPECT_TRUE(std::filesystem::exists(shots / "notes.txt"));
}

TEST_F(BrowserToolTest, KilledBrowserIsReplacedByTheNextCall)
{
    open("c7", "/");
    const pid_t before = test::run_task(*runtime_, browser_pid());
    // Needed before the kill: with -1 for "no browser", the negated value would be 1 and signal
    // the init process, and 0 would signal the test's own group.
    ASSERT_GT(before, 0);
    // A negative pid signals the whole process group, so the browser's helper processes in that
    // group die with it.
    ASSERT_EQ(::kill(-before, SIGKILL), 0);
    // Between calls: the next call's liveness check sees the death (the process has ended, or
    // its connection has closed) before it acts.
    ASSERT_TRUE(test::poll_until([&] { return !test::run_task(*runtime_, still_live()); }));
    // The replacement starts with a blank tab for the chat; the page opened before the kill is not
    // restored.
    auto after = act("c7", Json{{"action", "snapshot"}});
    ASSERT_FALSE(after.is_error) << after.text;
    EXPECT_EQ(after.text.rfind("Страница: \nАдрес: about:blank\n", 0), 0u) << after.text;
    EXPECT_NE(test::run_task(*runtime_, browser_pid()), before);
}

TEST_F(BrowserToolTest, CloseLeavesNoProcessOfTheProfile)
{
    open("c8", "/");
    // Closes the browser that the whole suite shares. Tests that run later get a new one through
    // their next call, and the teardown closes it once more.
    test::run_task(*runtime_, test::run_void(browser_->close()));
    const std::string profile = (home_->path() / "browser" / "profile").string();
    const auto left = [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string cmdline = test::read_file(entry.path() / "cmdline");
            const std::string status = test::read_file(entry.path() / "status");
            // A zombie has already ended and only waits to be reaped, so it does not count as left
            // over.
            if (cmdline.find(profile) != std::string::npos && status.find("State:\tZ") == std::string::npos)
                return true;
        }
        return false;
    };
    // Processes may need a moment to vanish after close() returns, so the check repeats until none
    // is found or the polling limit is reached.
    EXPECT_TRUE(test::poll_until([&] { return !left(); }));
}

}  // namespace
}  // namespace kavra::browser
