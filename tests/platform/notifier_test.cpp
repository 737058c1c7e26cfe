#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/notify.hpp"
#include "app/windows.hpp"
#include "platform/notifier.hpp"
#include "platform/fake_bus_service.hpp"
#include "platform/fake_notification_server.hpp"
#include "platform/fake_portal.hpp"
#include "support/app_harness.hpp"
#include "support/fake_windows.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

using namespace std::chrono_literals;

// Shows one toast and waits (bounded) for its outcome.
Result<void> show_and_wait(platform::Notifier& notifier, const platform::Toast& toast)
{
    // The callback shares ownership of the promise, because the wait below may give up first. An
    // outcome that comes after those 30 s then still finds a live promise to set.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto outcome = promise->get_future();
    notifier.show(toast, [promise](Result<void> shown) { promise->set_value(std::move(shown)); });
    // Giving up returns an ordinary error instead of blocking in get(), so a lost callback fails
    // one check and does not hang the whole run.
    if (outcome.wait_for(30s) != std::future_status::ready)
        return Error("no outcome within 30 s");
    return outcome.get();
}

// A session bus that takes the connection and never says a word: the client's handshake waits
// for an answer that never comes. It names itself the session bus while it lives.
class SilentBus {
public:
    SilentBus()
    {
        // The socket path has to fit in sun_path with its closing zero, since snprintf cuts
        // whatever is longer.
        auto path = folder_.path() / "bus";
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // The chain stops at the first call that fails and leaves listening_ false, which is why
        // tests assert listening() before they rely on the silence. After listen() the kernel
        // completes connections by itself, so no accept() is needed for a client to get through to
        // its handshake.
        listening_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(socket_, 16) == 0;
        // Set last, once the path is known; this is what points a notifier made afterwards at the
        // silent socket.
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string());
    }
    ~SilentBus()
    {
        if (socket_ >= 0)
            ::close(socket_);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    bool listening() const { return listening_; }

private:
    // Members go in reverse order after the destructor has closed the socket: first the
    // environment override, then the folder, so the variable stops naming the path before the path
    // disappears.
    TempDir folder_;
    int socket_ = -1;
    bool listening_ = false;
    std::optional<ScopedEnv> env_;
};

// The command `notify` through the real dispatcher, with the real notifier behind it.
class NotifyCommandTest : public ::testing::Test {
protected:
    // Runs after the members below are built, so the bus and its server already exist when the
    // notifier is made.
    NotifyCommandTest()
    {
        host::DesktopFacilities facilities;
        facilities.notifier = platform::make_notifier(2000ms);
        // The desktop and the test hold the same window system, so a window created by the test is
        // the one a click acts on.
        facilities.windows = windows_;
        harness_.app().manage(std::make_shared<host::Desktop>(std::move(facilities)));
    }

    std::shared_ptr<FakeWindowSystem> windows_ = std::make_shared<FakeWindowSystem>();
    // The order of these members matters: the server needs the address of the bus, and the harness
    // comes last so that it is destroyed first, while the bus and the server are still there.
    PrivateSessionBus bus_;
    FakeNotificationServer server_{bus_.address(), /*body_markup=*/false};
    AppHarness harness_;
};

// All rows go through one server and one notifier, so each toast is checked against a running
// count of those received.
TEST_F(NotifyCommandTest, SendsTheTrimmedAndCutToastWithItsHints)
{
    ASSERT_TRUE(server_.ready());
    // Each letter takes two bytes in UTF-8, so 130 letters are 260 bytes. A limit counted in bytes
    // would cut the title at 60 letters; the row below expects 120 letters, which is substr(0,
    // 240).
    const std::string letters_130 = [] {
        std::string text;
        for (int i = 0; i < 130; ++i)
            text += "ж";
        return text;
    }();
    // Fifty over the limit of 400; in plain ASCII bytes and letters are the same.
    const std::string long_body(450, 'b');
    struct Row {
        const char* name;
        Json args;
        std::string summary;
        std::string body;
    };
    // An absent body and a blank one both reach the server as an empty string. The last row
    // surrounds the text with a no-break space and a newline, so trimming has to know more than
    // the ASCII space.
    const Row rows[] = {
        {"title trimmed, no body", {{"title", " Готово "}, {"body", nullptr}}, "Готово", ""},
        {"120 Cyrillic letters stay whole; the body keeps 400",
         {{"title", letters_130}, {"body", long_body}},
         letters_130.substr(0, 120 * 2),
         long_body.substr(0, 400)},
        {"a blank body is left out", {{"title", "Ответ"}, {"body", "   "}}, "Ответ", ""},
        {"the body is trimmed", {{"title", "Ответ"}, {"body", "\u00a0 текст \n"}}, "Ответ", "текст"},
    };
    std::size_t sent = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = harness_.invoke("notify", row.args);
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        EXPECT_EQ(*outcome.result, Json(nullptr));
        // The command may answer before the toast reaches the bus, so the test waits for the total
        // count (1, 2, 3, 4) before it looks at the last toast.
        ASSERT_TRUE(server_.wait_for(++sent));
        auto toast = server_.received().back();
        EXPECT_EQ(toast.summary, row.summary);
        EXPECT_EQ(toast.body, row.body);
        EXPECT_EQ(toast.app_name, "Кавра");
        EXPECT_EQ(toast.text_hints["desktop-entry"], "app.kavra.desktop");
        EXPECT_EQ(toast.text_hints["sound-name"], "message-new-instant");
        // With sound on, the suppress hint is absent altogether, not sent as false.
        EXPECT_FALSE(toast.suppress_sound.has_value());
    }
}

// A click on the toast (its default action) shows the main window at the toast's chat; a toast
// without a chat shows the window alone.
TEST_F(NotifyCommandTest, AClickOnTheToastShowsTheMainWindowAtItsChat)
{
    ASSERT_TRUE(server_.ready());
    // The click shows an existing window, so the main one has to be created first; the fake kept
    // here reports whether it is shown.
    ASSERT_TRUE(windows_->create(app::main_window_spec(), {}));
    auto window = windows_->fake("main");

    ASSERT_TRUE(harness_.invoke("notify", {{"title", "Ответ готов"}, {"body", "текст"}, {"chatId", "chat-1"}}).ok());
    ASSERT_TRUE(server_.wait_for(1));
    // The action list alternates key and label, as the notification protocol defines it; "default"
    // is the key the click below reports.
    EXPECT_EQ(server_.received().back().actions, (std::vector<std::string>{"default", "Открыть"}));
    server_.click(1, "default");
    // The click arrives from the bus, not as the result of a call, so the loop has to be pumped
    // until its effect is seen.
    ASSERT_TRUE(harness_.pump_until([&] { return window->shown; }));
    auto opened = [&] {
        for (const auto& [name, payload] : harness_.events()) {
            // The whole payload is compared, so an extra or missing field would count as no match
            // and the wait would run out.
            if (name == "ui:command" && payload == Json{{"name", "open"}, {"path", "/c/chat-1"}})
                return true;
        }
        return false;
    };
    EXPECT_TRUE(harness_.pump_until(opened));

    // Hidden again so that `shown` can only become true through the second click.
    window->hide();
    ASSERT_TRUE(harness_.invoke("notify", {{"title", "Кавра ждёт разрешения"}}).ok());
    ASSERT_TRUE(server_.wait_for(2));
    server_.click(1, "default");
    EXPECT_TRUE(harness_.pump_until([&] { return window->shown; }));
}

// Covers a title made of a space, a tab and the ideographic space U+3000, all of which count as
// blank.
TEST_F(NotifyCommandTest, BlankTitleFailsAndSendsNothing)
{
    ASSERT_TRUE(server_.ready());
    auto outcome = harness_.invoke("notify", {{"title", " \t\u3000 "}, {"body", "текст"}});
    EXPECT_EQ(outcome.error, "пустой заголовок");
    // A toast sent after it is the first the server sees.
    ASSERT_TRUE(harness_.invoke("notify", {{"title", "после"}}).ok());
    // Absence is proved by order instead of by a pause: once the later toast has arrived, a toast
    // sent for the blank title would already be ahead of it in the list.
    ASSERT_TRUE(server_.wait_for(1));
    auto received = server_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "после");
}

// Changes the setting through the dispatcher first, so the toast has to pick up the current value
// when it is sent. Suppressing the sound also drops the sound name, while the desktop entry stays.
TEST_F(NotifyCommandTest, SoundOffSuppressesTheSound)
{
    ASSERT_TRUE(server_.ready());
    ASSERT_TRUE(harness_.invoke("settings_set", {{"patch", {{"notificationSound", false}}}}).ok());
    ASSERT_TRUE(harness_.invoke("notify", {{"title", "Тихо"}}).ok());
    ASSERT_TRUE(server_.wait_for(1));
    auto toast = server_.received().back();
    EXPECT_EQ(toast.suppress_sound, std::optional<bool>(true));
    EXPECT_FALSE(toast.text_hints.contains("sound-name"));
    EXPECT_EQ(toast.text_hints["desktop-entry"], "app.kavra.desktop");
}

// A notification service that hangs, or a session bus that never finishes the connection: the
// command answers at once through the dispatcher and the main thread keeps serving commands,
// although the notifier's own bound is far longer than the hang bound of these checks.
TEST(NotifyWithHungServiceTest, CommandAnswersAtOnceAndTheMainThreadStaysFree)
{
    const char* rows[] = {"a service that never answers", "a bus that never finishes the connection"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        // Only the peers the row needs are filled in. They are declared before the harness, so
        // they outlive it.
        std::optional<PrivateSessionBus> bus;
        std::optional<FakeNotificationServer> hung;
        std::optional<SilentBus> silent;
        // Compares pointers, not text; that works because `row` is copied straight from this
        // array.
        if (row == rows[0]) {
            bus.emplace();
            hung.emplace(bus->address(), /*body_markup=*/true, /*answers=*/false);
            ASSERT_TRUE(hung->ready());
        } else {
            silent.emplace();
            ASSERT_TRUE(silent->listening());
        }
        AppHarness harness;
        host::DesktopFacilities facilities;
        // The notifier may wait 120 s and the check allows 15 s, so a command that waited for the
        // toast's outcome could not pass by luck.
        facilities.notifier = platform::make_notifier(120s);
        harness.app().manage(std::make_shared<host::Desktop>(std::move(facilities)));

        const auto hang_bound = 15s;
        auto started = std::chrono::steady_clock::now();
        auto outcome = harness.invoke("notify", {{"title", "Кавра задаёт вопрос"}, {"body", "Откройте чат"}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, hang_bound) << "the command waited for the service";
        // The command succeeds although the service never replies: its result does not carry the
        // toast's outcome.
        EXPECT_TRUE(outcome.ok()) << outcome.error.value_or("");
        // Repeated, so a main thread that gets blocked slightly later, after the first answer, is
        // noticed too.
        for (int i = 0; i < 3; ++i) {
            started = std::chrono::steady_clock::now();
            EXPECT_TRUE(harness.invoke("settings_get").ok());
            EXPECT_LT(std::chrono::steady_clock::now() - started, hang_bound) << "the main thread is held";
        }
        if (hung) {
            EXPECT_TRUE(hung->wait_for(1)) << "the toast reaches the service";
        }
    }
}

// The same body is sent to both kinds of server. One that reads markup must get the escaped form
// so that the user sees the original characters; a plain one would show the entities literally.
TEST(NotifierTest, EscapesBodiesOnlyForServersThatReadMarkup)
{
    struct Row {
        const char* name;
        bool body_markup;
        std::string body;
    };
    const Row rows[] = {
        {"markup server", true, "&lt;b&gt;x&lt;/b&gt; &amp; y"},
        {"plain server", false, "<b>x</b> & y"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new bus, server and notifier for each row, so the capability learnt from one server
        // cannot leak into the next row.
        PrivateSessionBus bus;
        FakeNotificationServer server(bus.address(), row.body_markup);
        ASSERT_TRUE(server.ready());
        auto notifier = platform::make_notifier(2000ms);
        // Twice: the second toast uses the capability learnt by the first.
        for (int round = 1; round <= 2; ++round) {
            ASSERT_TRUE(show_and_wait(*notifier, platform::Toast{"Ответ", "<b>x</b> & y", true}));
            ASSERT_TRUE(server.wait_for(static_cast<std::size_t>(round)));
            EXPECT_EQ(server.received().back().body, row.body);
        }
        // The title is never markup.
        ASSERT_TRUE(show_and_wait(*notifier, platform::Toast{"a < b", std::nullopt, true}));
        // The third toast of the row, after the two rounds above. It has no body, and its summary
        // must arrive unescaped from the markup server as well.
        ASSERT_TRUE(server.wait_for(3));
        EXPECT_EQ(server.received().back().summary, "a < b");
    }
}

// Each step ends at the bound (300 ms here) with the facility's own text, the first connection
// included; the outcome comes well inside the hang bound of the check. A connection's outcome
// is reported only once the worker thread that made it has returned, so a silent bus that
// fails in time also shows that no thread stays stuck in its handshake.
TEST(NotifierTest, FailsWithItsOwnTextWhenNoServerAnswers)
{
    // Three places where a toast can get stuck: nobody owns the service name, the owner does not
    // reply, or the connection itself is never completed.
    enum class Peer { no_server, hung_server, silent_bus };
    struct Row {
        const char* name;
        Peer peer;
        std::optional<std::string> body;
    };
    const Row rows[] = {
        {"no server on the bus", Peer::no_server, "текст"},
        {"a server that never answers", Peer::hung_server, std::nullopt},
        {"a bus that never finishes the connection", Peer::silent_bus, "текст"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PrivateSessionBus bus;
        std::optional<FakeNotificationServer> hung;
        std::optional<SilentBus> silent;
        if (row.peer == Peer::hung_server) {
            hung.emplace(bus.address(), /*body_markup=*/false, /*answers=*/false);
            ASSERT_TRUE(hung->ready());
        }
        if (row.peer == Peer::silent_bus) {
            // Built after the private bus, so its address is the one in the environment when the
            // notifier is made.
            silent.emplace();
            ASSERT_TRUE(silent->listening());
        }
        auto notifier = platform::make_notifier(300ms);
        auto started = std::chrono::steady_clock::now();
        auto shown = show_and_wait(*notifier, platform::Toast{"Готово", row.body, true});
        // The bound is 300 ms for each step, and several steps may add up, so the check leaves
        // room up to 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_FALSE(shown);
        // The prefix also tells the notifier's own failure from the timeout text of show_and_wait,
        // which does not start with it.
        EXPECT_TRUE(shown.error().message.starts_with("не удалось показать уведомление: ")) << shown.error().message;
        if (hung) {
            // The call did reach the hung server, exactly once: a timeout must not lead to the
            // toast being sent again.
            EXPECT_EQ(hung->received().size(), 1u);
        }
    }
}

// After a failed toast the notifier recovers: a service that hung and was replaced, or a session
// bus that was silent at the first connection and then is a working one.
TEST(NotifierTest, ShowsAgainOnceTheServiceIsBack)
{
    const char* rows[] = {"the service hung, then a working one took its name",
                          "the bus was silent at the first connection"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        PrivateSessionBus bus;
        std::optional<FakeNotificationServer> hung;
        std::optional<SilentBus> silent;
        if (row == rows[0]) {
            hung.emplace(bus.address(), /*body_markup=*/false, /*answers=*/false);
            ASSERT_TRUE(hung->ready());
        } else {
            silent.emplace();
            ASSERT_TRUE(silent->listening());
        }
        auto notifier = platform::make_notifier(300ms);
        // This failure is a precondition: it leaves the notifier with a dead call or a failed
        // connection to recover from.
        ASSERT_FALSE(show_and_wait(*notifier, platform::Toast{"первое", "текст", true}));
        // The hung server has to go before the next one is made, because both want the same name
        // on the same bus. Resetting the empty optional of the other row does nothing.
        hung.reset();
        silent.reset();
        FakeNotificationServer server(bus.address(), /*body_markup=*/false);
        ASSERT_TRUE(server.ready());
        // The same notifier object is used again; a fresh one would not show recovery.
        auto shown = show_and_wait(*notifier, platform::Toast{"второе", "текст", true});
        EXPECT_TRUE(shown) << shown.error().message;
        ASSERT_TRUE(server.wait_for(1));
        EXPECT_EQ(server.received().back().summary, "второе");
    }
}

// Eight threads with 25 toasts each give 200 calls on one notifier. The test checks both ends: 200
// outcomes without a failure, and 200 toasts at the server.
TEST(NotifierTest, ToastsFromManyThreadsAllArrive)
{
    PrivateSessionBus bus;
    FakeNotificationServer server(bus.address(), /*body_markup=*/true);
    ASSERT_TRUE(server.ready());
    std::shared_ptr<platform::Notifier> notifier = platform::make_notifier(5000ms);
    // Guards the count and the failure list, since callbacks may run on a thread other than the
    // one that called show().
    std::mutex outcomes_mutex;
    std::condition_variable outcome_came;
    std::size_t outcomes = 0;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is taken by reference,
        // which holds because the threads are joined before these locals go.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                notifier->show(
                    platform::Toast{"поток " + std::to_string(t), "сообщение " + std::to_string(i), i % 2 == 0},
                    [&](Result<void> shown) {
                        std::lock_guard held(outcomes_mutex);
                        ++outcomes;
                        if (!shown)
                            failures.push_back(shown.error().message);
                        // Notified with the lock still held, so the waiter cannot see the count
                        // reach 200 and leave the scope while notify_all is still using the
                        // condition variable.
                        outcome_came.notify_all();
                    });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    {
        std::unique_lock lock(outcomes_mutex);
        // Joining the threads only means that all calls were made; the outcomes may still be on
        // their way, hence this second wait.
        ASSERT_TRUE(outcome_came.wait_for(lock, 30s, [&] { return outcomes == 200; }));
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(failures.empty()) << failures.front();
    }
    ASSERT_TRUE(server.wait_for(200));
    EXPECT_EQ(server.received().size(), 200u);
}

}  // namespace
}  // namespace kavra::test
