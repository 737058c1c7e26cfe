/*
 * Checks how a Dispatcher runs commands of three kinds and how App hands events to sinks and
 * listeners. A test registers a body under a name from the command table, calls it through the
 * fixture and reads a log that holds answers and channel messages in order of arrival. A
 * synchronous body returns its answer, an asynchronous one is a coroutine, and a reply-style one
 * answers null first and sends its outcome later on the channel passed as `reply`. Answers can
 * come from runtime threads, so the log is guarded by a mutex and waited for with a time limit.
 */
#include "host/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "host/app.hpp"
#include "host/main_queue.hpp"
#include "core/runtime.hpp"

namespace kavra::host {
namespace {

// What one call has answered so far. The test and the recorder share it by shared_ptr, so a task
// that answers late still has a log to write to. The mutex guards the log, and `changed` is
// notified after a line is added.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;  // "result:<json>" / "error:<text>" / "channel:<json>"
};

// Plays both the responder and the channel transport of a call, so that the order between the
// direct answer and the channel messages can be checked in a single log.
class Recorder final : public Responder, public ChannelTransport {
public:
    explicit Recorder(std::shared_ptr<Answer> answer)
        : answer_(std::move(answer))
    {
    }
    void resolve(const Json& value) override { add("result:" + dump_compact(value)); }
    // Gets the same prefix as resolve, so a test compares the text of the answer without regard to
    // the path it took.
    void resolve_text(std::string json_text) override { add("result:" + json_text); }
    void reject(const std::string& message) override { add("error:" + message); }
    // The channel id is dropped here. Calls whose messages must be told apart therefore need an
    // Answer of their own.
    bool send(const std::string&, const Json& message) override
    {
        add("channel:" + dump_compact(message));
        return true;
    }
    bool send_text(const std::string&, const std::string& json_text) override
    {
        add("channel:" + json_text);
        return true;
    }

private:
    void add(std::string line)
    {
        {
            // The lock ends with the inner block, before the notification, so a woken reader does
            // not run straight into a mutex that is still held.
            std::lock_guard lock(answer_->mutex);
            answer_->log.push_back(std::move(line));
        }
        answer_->changed.notify_all();
    }
    std::shared_ptr<Answer> answer_;
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
        : runtime_(Runtime::Threads{2, 2})
        , app_(runtime_, std::make_shared<MainQueue>())
        , dispatcher_(app_)
    {
    }

    // Calls a command; returns whether it was handled. The log fills as answers arrive.
    bool call(const std::string& name, Json args, std::shared_ptr<Answer>& answer, std::optional<RawBody> body = {})
    {
        // A fresh log replaces whatever the caller's pointer held, so lines of an earlier call
        // cannot satisfy a wait for this one.
        answer = std::make_shared<Answer>();
        auto recorder = std::make_shared<Recorder>(answer);
        // The recorder goes in twice, once as the responder and once as the channel transport.
        Invocation invocation{name, std::move(args), std::move(body), "main", recorder, recorder};
        return dispatcher_.invoke(std::move(invocation));
    }

    // Waits until the log has `count` lines (bounded, so a broken test fails rather than hangs).
    std::vector<std::string> log_of(const std::shared_ptr<Answer>& answer, std::size_t count)
    {
        // Returns the whole log as a copy made under the lock, which may hold more than `count`
        // lines. After a timeout it returns what there is, and the caller's comparison fails. A
        // count of 0 is met at once, so nothing is waited for.
        std::unique_lock lock(answer->mutex);
        answer->changed.wait_for(lock, std::chrono::seconds(60), [&] { return answer->log.size() >= count; });
        return answer->log;
    }

    // The order of these three matters: App takes the runtime and Dispatcher takes the app, so
    // each is built after what it refers to and destroyed before it.
    Runtime runtime_;
    App app_;
    Dispatcher dispatcher_;
};

TEST(CommandTableTest, HoldsEveryCommandOnceWithItsKind)
{
    // The numbers check each other: 36 + 78 + 11 = 125 entries, and the set also holds 125 names,
    // so no name stands in the table twice. Adding a command means raising both its kind's count
    // and the total.
    std::map<CommandKind, int> counts;
    std::set<std::string_view> names;
    for (const auto& info : command_table()) {
        ++counts[info.kind];
        names.insert(info.name);
        EXPECT_EQ(command_kind(info.name), info.kind) << info.name;
    }
    EXPECT_EQ(names.size(), 125u);
    EXPECT_EQ(counts[CommandKind::sync], 36);
    EXPECT_EQ(counts[CommandKind::async], 78);
    EXPECT_EQ(counts[CommandKind::reply], 11);

    // Lookup is by the exact name. A capital letter, a trailing space or an empty name finds
    // nothing.
    struct Row {
        const char* name;
        std::optional<CommandKind> kind;
    } rows[] = {
        {"settings_get", CommandKind::async}, {"Settings_get", std::nullopt}, {"settings_get ", std::nullopt},
        {"agent_reply", CommandKind::sync},   {"chat_title", CommandKind::reply}, {"upload_data", CommandKind::async},
        // They wait for desktop services, which the window's thread must never do.
        {"fs_reveal", CommandKind::async},    {"fs_open", CommandKind::async},    {"open_link", CommandKind::async},
        {"open_external", CommandKind::async}, {"open_site", CommandKind::async},
        {"", std::nullopt},                   {"zzz", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(command_kind(row.name), row.kind);
    }
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndUnbuiltOnesSayUnavailable)
{
    std::shared_ptr<Answer> answer;
    // An unknown name makes invoke return false and leaves the log empty. Whoever called has to
    // answer for it.
    EXPECT_FALSE(call("Settings_get", Json::object(), answer));
    EXPECT_TRUE(log_of(answer, 0).empty());

    // The name is in the table but has no body registered in this test. That counts as handled,
    // and the caller gets an error rather than silence.
    EXPECT_TRUE(call("settings_get", Json::object(), answer));
    EXPECT_EQ(log_of(answer, 1), std::vector<std::string>{"error:команда settings_get пока недоступна"});
}

TEST_F(DispatcherTest, SynchronousCommandDecodesArgumentsBeforeItsBodyRuns)
{
    int runs = 0;
    // A failed argument is returned as the body's own error, so decoding has to come before any
    // effect. The dispatcher adds no check of its own for arguments the body does not ask for.
    dispatcher_.add_sync("quick_resize", [&](Call& c) -> Result<Json> {
        auto height = c.arg<double>("height");
        if (!height)
            return std::move(height).error();
        auto note = c.optional_arg<std::string>("note");
        if (!note)
            return std::move(note).error();
        // Reached after both arguments have decoded, so the counter shows whether a bad call got
        // past them.
        ++runs;
        return Json(*height);
    });

    // Null means absent in both cases: it is accepted for the optional `note` and reported as a
    // missing key for the required `height`. The integer 100 is read as a double, which is why it
    // comes back as 100.0.
    struct Row {
        const char* name;
        Json args;
        std::string expected;
    } rows[] = {
        {"ok", {{"height", 100}}, "result:100.0"},
        {"optional null", {{"height", 100}, {"note", nullptr}}, "result:100.0"},
        {"missing", Json::object(),
         "error:invalid args `height` for command `quick_resize`: command quick_resize missing required key height"},
        {"null required", {{"height", nullptr}},
         "error:invalid args `height` for command `quick_resize`: command quick_resize missing required key height"},
        {"mistyped", {{"height", "tall"}},
         "error:invalid args `height` for command `quick_resize`: invalid value: type must be number, but is string"},
        {"mistyped optional", {{"height", 1}, {"note", 5}},
         "error:invalid args `note` for command `quick_resize`: invalid value: type must be string, but is number"},
    };
    // Raised for rows that expect a result. Comparing it after each row catches a body that ran on
    // although its call was answered with an error.
    int expected_runs = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<Answer> answer;
        ASSERT_TRUE(call("quick_resize", row.args, answer));
        auto log = log_of(answer, 1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], row.expected);
        if (row.expected.starts_with("result:"))
            ++expected_runs;
        EXPECT_EQ(runs, expected_runs);
    }
}

TEST_F(DispatcherTest, AsynchronousCommandAnswersFromItsTask)
{
    // Arguments are decoded inside the coroutine here, yet a failure has the same wording as in a
    // synchronous command.
    dispatcher_.add_async("providers_list", [](Call& c) -> asio::awaitable<Result<Json>> {
        auto n = c.arg<int>("n");
        if (!n)
            co_return std::move(n).error();
        // The wait suspends the coroutine, so the answer has to come from the resumed task and not
        // from the call to invoke.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        if (*n < 0)
            co_return Error("отрицательное число");
        co_return Json(*n * 2);
    });
    // The three calls may finish in any order. Each has its own log, so the checks do not depend
    // on it: 21 gives 42, -1 gives the body's error, and no `n` gives the decoding error.
    std::shared_ptr<Answer> a, b, c;
    ASSERT_TRUE(call("providers_list", {{"n", 21}}, a));
    ASSERT_TRUE(call("providers_list", {{"n", -1}}, b));
    ASSERT_TRUE(call("providers_list", Json::object(), c));
    EXPECT_EQ(log_of(a, 1), std::vector<std::string>{"result:42"});
    EXPECT_EQ(log_of(b, 1), std::vector<std::string>{"error:отрицательное число"});
    EXPECT_EQ(log_of(c, 1), std::vector<std::string>{
                                "error:invalid args `n` for command `providers_list`: command providers_list missing required key n"});
}

TEST_F(DispatcherTest, ReplyStyleCommandAnswersNullFirstThenExactlyOneReply)
{
    // Holds the tasks back until the null answers have been seen. The future is shared because two
    // tasks wait on it.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    // The body works in two stages. The outer part decodes the arguments and can still fail the
    // call itself; the ReplyTask it returns runs afterwards, and its outcome goes to the reply
    // channel.
    dispatcher_.add_reply("provider_models", [&](Call& c) -> Result<ReplyTask> {
        auto id = c.arg<std::string>("id");
        if (!id)
            return std::move(id).error();
        // The id is copied into the task, since the outer body has returned by the time the task
        // runs and its locals are gone. The counter and the future are taken by reference and
        // outlive the tasks' use of them.
        return ReplyTask([&, id = *id]() -> asio::awaitable<Result<Json>> {
            ++started;
            // Blocks the thread instead of suspending, so no task can get past this point before
            // release.set_value().
            released.wait();
            if (id == "bad")
                co_return Error("нет такого провайдера");
            co_return Json::array({id});
        });
    });

    std::shared_ptr<Answer> good, bad;
    ASSERT_TRUE(call("provider_models", {{"id", "x"}, {"reply", {{"__channel", "r1"}}}}, good));
    ASSERT_TRUE(call("provider_models", {{"id", "bad"}, {"reply", {{"__channel", "r2"}}}}, bad));
    // Answered before the task could finish.
    EXPECT_EQ(log_of(good, 1).front(), "result:null");
    EXPECT_EQ(log_of(bad, 1).front(), "result:null");
    release.set_value();
    // A result is wrapped as ok and value, a failure as ok and error. The error of the task does
    // not go through reject, because the call was already answered with null.
    EXPECT_EQ(log_of(good, 2), (std::vector<std::string>{"result:null", R"(channel:{"ok":true,"value":["x"]})"}));
    EXPECT_EQ(log_of(bad, 2), (std::vector<std::string>{"result:null", R"(channel:{"ok":false,"error":"нет такого провайдера"})"}));

    // A missing or mistyped `reply`, or another bad argument, fails the call and starts nothing.
    struct Row {
        const char* name;
        Json args;
        std::string expected;
    } rows[] = {
        {"no reply", {{"id", "x"}},
         "error:invalid args `reply` for command `provider_models`: command provider_models missing required key reply"},
        {"reply not a channel", {{"id", "x"}, {"reply", "r3"}},
         "error:invalid args `reply` for command `provider_models`: invalid type: expected a channel"},
        {"bad id", {{"id", 5}, {"reply", {{"__channel", "r4"}}}},
         "error:invalid args `id` for command `provider_models`: invalid value: type must be string, but is number"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<Answer> answer;
        ASSERT_TRUE(call("provider_models", row.args, answer));
        EXPECT_EQ(log_of(answer, 1), std::vector<std::string>{row.expected});
    }
    // Two good calls started a task each. The three bad ones must leave the count there, also the
    // one with a valid `reply` and a bad id.
    EXPECT_EQ(started, 2);
}

// A body that waits for ever (a hung read) until it is cancelled, and notes that its cleanup ran.
asio::awaitable<Result<Json>> wait_for_ever(std::shared_ptr<std::atomic<int>> started,
                                            std::shared_ptr<std::atomic<int>> cleaned)
{
    // Lives in the coroutine's frame, so its destructor runs whether the body returns or is
    // unwound. It holds the counter by shared_ptr and needs nothing from the test's stack.
    struct Cleanup {
        std::shared_ptr<std::atomic<int>> count;
        ~Cleanup() { ++*count; }
    } cleanup{cleaned};
    ++*started;
    // An hour is far beyond the test's own limits, so within the test the wait can end by
    // cancellation alone.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple delivers the cancellation as an error code. With plain use_awaitable the wait would
    // throw and the branch below would not be reached.
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // This text does not reach the caller. The test expects the plain "cancelled" for it, the same
    // as for a body that throws.
    if (error)
        co_return Error(ErrorCode::cancelled, "ожидание прервано");
    co_return Json("дождался");
}

TEST_F(DispatcherTest, ExitCancelsTheCommandsStillRunning)
{
    // The counters are shared pointers copied into the bodies, so a coroutine frame that goes away
    // late still has something valid to count on.
    auto started = std::make_shared<std::atomic<int>>(0);
    auto cleaned = std::make_shared<std::atomic<int>>(0);
    dispatcher_.add_async("git_status", [=](Call&) { return wait_for_ever(started, cleaned); });
    dispatcher_.add_reply("provider_models", [=](Call&) -> Result<ReplyTask> {
        return ReplyTask([=] { return wait_for_ever(started, cleaned); });
    });
    // One that ends by throwing when cancelled, as a bare wait does.
    dispatcher_.add_async("git_log", [started](Call&) -> asio::awaitable<Result<Json>> {
        ++*started;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        // No as_tuple here, so cancelling throws out of the body. The dispatcher has to turn that
        // into the same "cancelled" answer. This body has no Cleanup object, which is why two
        // cleanups are expected below for three tasks.
        co_await timer.async_wait(asio::use_awaitable);
        co_return Json(nullptr);
    });

    std::shared_ptr<Answer> status, models, log;
    ASSERT_TRUE(call("git_status", Json::object(), status));
    ASSERT_TRUE(call("provider_models", {{"reply", {{"__channel", "r1"}}}}, models));
    ASSERT_TRUE(call("git_log", Json::object(), log));
    EXPECT_EQ(log_of(models, 1).front(), "result:null");
    {
        // Every body is waiting before the exit comes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Without this wait the exit could come before a body had begun, and that body would then
        // count neither as started nor as cleaned up. The deadline turns a hang into a failed
        // assertion.
        while (*started < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    ASSERT_EQ(*started, 3);
    // The reply-style task counts as running too, although its call was answered with null long
    // before.
    EXPECT_EQ(dispatcher_.running_count(), 3u);

    // Once this has returned true no command is left running, so the cleanup count can be read
    // straight away.
    EXPECT_TRUE(dispatcher_.cancel_running(std::chrono::seconds(60)));
    EXPECT_EQ(dispatcher_.running_count(), 0u);
    EXPECT_EQ(*cleaned, 2);
    EXPECT_EQ(log_of(status, 1), std::vector<std::string>{"error:cancelled"});
    // The null had already been sent, so the cancellation arrives as the one reply on the channel.
    EXPECT_EQ(log_of(models, 2), (std::vector<std::string>{"result:null", R"(channel:{"ok":false,"error":"cancelled"})"}));
    EXPECT_EQ(log_of(log, 1), std::vector<std::string>{"error:cancelled"});

    // What comes after the exit began never starts.
    std::shared_ptr<Answer> late, late_reply;
    // Late calls are still handled, so invoke returns true, but their bodies do not start. For the
    // reply-style command the refusal is the direct answer: there is no null before it and no
    // message on the channel.
    ASSERT_TRUE(call("git_status", Json::object(), late));
    ASSERT_TRUE(call("provider_models", {{"reply", {{"__channel", "r2"}}}}, late_reply));
    EXPECT_EQ(log_of(late, 1), std::vector<std::string>{"error:cancelled"});
    EXPECT_EQ(log_of(late_reply, 1), std::vector<std::string>{"error:cancelled"});
    EXPECT_EQ(*started, 3);
}

TEST_F(DispatcherTest, OrderedResultsKeepTheirMemberOrder)
{
    // The members are out of alphabetical order at both levels, z before a and y before b. A plain
    // Json would sort them, so the expected texts below would show an order lost on the way
    // through Result<Json>.
    auto record = [] { return ordered_result(OrderedJson{{"z", 1}, {"a", OrderedJson{{"y", 2}, {"b", 3}}}}); };
    dispatcher_.add_sync("app_info", [&](Call&) -> Result<Json> { return record(); });
    dispatcher_.add_async("providers_list", [&](Call&) -> asio::awaitable<Result<Json>> { co_return record(); });
    dispatcher_.add_reply("provider_models", [&](Call&) -> Result<ReplyTask> {
        return ReplyTask([&]() -> asio::awaitable<Result<Json>> { co_return record(); });
    });
    std::shared_ptr<Answer> sync, async, reply;
    ASSERT_TRUE(call("app_info", Json::object(), sync));
    ASSERT_TRUE(call("providers_list", Json::object(), async));
    ASSERT_TRUE(call("provider_models", {{"reply", {{"__channel", "r"}}}}, reply));
    EXPECT_EQ(log_of(sync, 1), std::vector<std::string>{R"(result:{"z":1,"a":{"y":2,"b":3}})"});
    EXPECT_EQ(log_of(async, 1), std::vector<std::string>{R"(result:{"z":1,"a":{"y":2,"b":3}})"});
    // The ordered text must also survive being placed inside the ok and value envelope of a reply.
    EXPECT_EQ(log_of(reply, 2),
              (std::vector<std::string>{"result:null", R"(channel:{"ok":true,"value":{"z":1,"a":{"y":2,"b":3}}})"}));

    // A binary value that is not the carrier, or a transport without a text path, still
    // answers a value.
    EXPECT_FALSE(ordered_result_text(Json::binary({1, 2})).has_value());
    EXPECT_FALSE(ordered_result_text(Json("x")).has_value());
}

TEST_F(DispatcherTest, AgentReplyTakesARecordNamedReply)
{
    // A synchronous command may have an argument called `reply` that is an ordinary record. The
    // name stands for a channel in reply-style commands, so this one must get its object
    // untouched.
    dispatcher_.add_sync("agent_reply", [](Call& c) -> Result<Json> {
        auto reply = c.arg<Json>("reply");
        if (!reply)
            return std::move(reply).error();
        return (*reply)["decision"];
    });
    std::shared_ptr<Answer> answer;
    ASSERT_TRUE(call("agent_reply", {{"chatId", "c"}, {"reply", {{"decision", "allow"}}}}, answer));
    EXPECT_EQ(log_of(answer, 1), std::vector<std::string>{R"(result:"allow")"});
}

TEST(DispatcherDeathTest, RegisteringUnderTheWrongKindIsABug)
{
    // EXPECT_DEATH runs the registration in a child process and matches the text it prints on
    // dying. `settings_get` is in the table as asynchronous, so adding it as synchronous dies with
    // "registered as"; the second name has no entry at all.
    Runtime runtime(Runtime::Threads{1, 1});
    App app(runtime, std::make_shared<MainQueue>());
    Dispatcher dispatcher(app);
    EXPECT_DEATH(dispatcher.add_sync("settings_get", [](Call&) -> Result<Json> { return Json(); }), "registered as");
    EXPECT_DEATH(dispatcher.add_sync("no_such_command", [](Call&) -> Result<Json> { return Json(); }), "not in the table");
}

TEST(HeaderTextTest, DecodesRawBodyHeadersAsTheCommandsAccept)
{
    // The raw value must be printable ASCII, and the decoded bytes must be valid UTF-8. %D0%BF
    // becomes the two bytes of "п" and passes, while the same letter sent raw is refused. %C0%AF
    // is an overlong form of "/" and %ED%A0%80 encodes the surrogate U+D800, neither of which is
    // valid UTF-8. A percent sign without two hex digits after it is kept as it stands.
    struct Row {
        const char* name;
        std::string value;
        std::optional<std::string> expected;
    } rows[] = {
        {"percent-encoded Cyrillic", "%D0%BF.txt", "п.txt"},
        {"invalid UTF-8", "%FF", std::nullopt},
        {"plain ASCII", "report.pdf", "report.pdf"},
        {"empty", "", std::nullopt},
        {"decodes to nothing", "", std::nullopt},
        {"control byte", std::string("a\x01.txt"), std::nullopt},
        {"raw non-ASCII", "п.txt", std::nullopt},
        {"lone percent stays", "100%.txt", "100%.txt"},
        {"bad escape stays", "%zz.txt", "%zz.txt"},
        {"space", "my%20file.txt", "my file.txt"},
        {"overlong encoding", "%C0%AF", std::nullopt},
        {"encoded surrogate", "%ED%A0%80", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_header_text(row.value), row.expected);
    }
}

TEST_F(DispatcherTest, EventsReachWindowsAndListenersOfThatName)
{
    struct Sink final : EventSink {
        std::vector<std::string> seen;
        void emit(std::string_view name, const Json& payload) override
        {
            seen.push_back(std::string(name) + dump_compact(payload));
        }
    };
    auto sink = std::make_shared<Sink>();
    app_.add_event_sink(sink);
    std::vector<Json> heard;
    // The listener hears one name and the sink hears them all, so "chats:changed" must be missing
    // from `heard`. The logs are read right after emit with no waiting, which needs delivery to be
    // finished when emit returns.
    auto id = app_.listen("agent", [&](const Json& p) { heard.push_back(p); });
    app_.emit("agent", {{"type", "start"}});
    app_.emit("chats:changed", nullptr);
    // After this the sink still gets the second "agent" event and the listener does not.
    app_.unlisten(id);
    app_.emit("agent", {{"type", "end"}});
    EXPECT_EQ(sink->seen, (std::vector<std::string>{R"(agent{"type":"start"})", "chats:changednull", R"(agent{"type":"end"})"}));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["type"], "start");
}

TEST_F(DispatcherTest, TextEventsKeepTheirOrderForSinksThatTakeText)
{
    // Overrides both methods and marks its lines, so the log shows that text came by emit_text and
    // was not also delivered as a value.
    struct TextSink final : EventSink {
        std::vector<std::string> seen;
        void emit(std::string_view name, const Json& payload) override
        {
            seen.push_back("value " + std::string(name) + dump_compact(payload));
        }
        void emit_text(std::string_view name, const std::string& payload_text) override
        {
            seen.push_back("text " + std::string(name) + payload_text);
        }
    };
    // Leaves emit_text at its default, which has to parse the text and call emit. The keys come
    // out sorted, chatId before type.
    struct ValueSink final : EventSink {
        std::vector<std::string> seen;
        void emit(std::string_view name, const Json& payload) override
        {
            seen.push_back(std::string(name) + dump_compact(payload));
        }
    };
    auto text_sink = std::make_shared<TextSink>();
    auto value_sink = std::make_shared<ValueSink>();
    app_.add_event_sink(text_sink);
    app_.add_event_sink(value_sink);
    std::vector<Json> heard;
    auto id = app_.listen("agent", [&](const Json& p) { heard.push_back(p); });
    app_.emit_text("agent", R"({"type":"start","chatId":"c1"})");
    // `heard` belongs to the test body while the app lives on in the fixture, so the listener that
    // refers to it is removed first.
    app_.unlisten(id);
    EXPECT_EQ(text_sink->seen, std::vector<std::string>{R"(text agent{"type":"start","chatId":"c1"})"});
    EXPECT_EQ(value_sink->seen, std::vector<std::string>{R"(agent{"chatId":"c1","type":"start"})"});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["chatId"], "c1");
}

}  // namespace
}  // namespace kavra::host
