/*
 * Runs the application core inside a test process and turns its asynchronous answers into values a
 * test can read. A call goes to the dispatcher with a responder that stores the outcome and a
 * recorder that collects channel messages; the recorder is also registered as the sink for events.
 * Both store under a mutex and then notify the main queue, which the test thread pumps until its
 * condition holds. The environment is prepared before the core is built and restored after it is
 * gone.
 */
#include "support/app_harness.hpp"

#include <cstdlib>

#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "host/main_queue.hpp"

namespace kavra::test {

namespace {

// Long enough for any honest answer under sanitizers; reaching it means the test failed.
constexpr auto give_up_after = std::chrono::seconds(60);

// Shares ownership of the pending call, so an answer that comes after the test stopped waiting
// still has a place to be written.
class RecordingResponder final : public host::Responder {
public:
    RecordingResponder(std::shared_ptr<PendingCall> call, host::MainQueue& queue)
        : call_(std::move(call))
        , queue_(queue)
    {
    }
    void resolve(const Json& value) override { finish(Outcome{true, value, std::nullopt, std::nullopt}); }
    void resolve_text(std::string json_text) override
    {
        // Text that does not parse becomes an error outcome carrying that text, so the test sees
        // what was sent. Otherwise both the parsed value and the exact text are kept.
        auto value = parse_json(json_text);
        if (!value) {
            finish(Outcome{true, std::nullopt, "unreadable result: " + json_text, std::nullopt});
            return;
        }
        finish(Outcome{true, std::move(*value), std::nullopt, std::move(json_text)});
    }
    void reject(const std::string& message) override { finish(Outcome{true, std::nullopt, message, std::nullopt}); }

private:
    void finish(Outcome outcome)
    {
        {
            std::lock_guard lock(call_->mutex);
            // The first answer wins; a later resolve or reject leaves it unchanged.
            if (!call_->outcome)
                call_->outcome = std::move(outcome);
        }
        queue_.notify();
    }
    std::shared_ptr<PendingCall> call_;
    host::MainQueue& queue_;
};

}  // namespace

// One mutex guards all four containers, since sends and emits may come from other threads than the
// one reading them.
struct AppHarness::Recorder final : host::ChannelTransport, host::EventSink {
    explicit Recorder(host::MainQueue& queue)
        : queue(queue)
    {
    }
    bool send(const std::string& id, const Json& message) override
    {
        {
            std::lock_guard lock(mutex);
            channels[id].push_back(message);
        }
        queue.notify();
        return true;
    }
    bool send_text(const std::string& id, const std::string& json_text) override
    {
        {
            std::lock_guard lock(mutex);
            texts[id].push_back(json_text);
        }
        // The lock is free again here because send takes the same non-recursive mutex. Unparsable
        // text stays in `texts` but adds no channel message and returns false.
        auto value = parse_json(json_text);
        return value && send(id, *value);
    }
    void emit(std::string_view name, const Json& payload) override
    {
        {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(name), payload);
        }
        queue.notify();
    }
    void emit_to(std::string_view window, std::string_view name, const Json& payload) override
    {
        {
            std::lock_guard lock(mutex);
            window_events.push_back({std::string(window), std::string(name), payload});
        }
        queue.notify();
    }

    host::MainQueue& queue;
    std::mutex mutex;
    std::map<std::string, std::vector<Json>> channels;
    std::map<std::string, std::vector<std::string>> texts;  // messages sent as ordered records
    std::vector<std::pair<std::string, Json>> events;
    std::vector<WindowEvent> window_events;
};

AppHarness::AppHarness()
    : AppHarness(Options{})
{
}

AppHarness::AppHarness(Options options)
{
    // Copied into a string at once, as the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("KAVRA_HOME"))
        old_home_env_ = old;
    ::setenv("KAVRA_HOME", home_.path().c_str(), 1);
    // Comes after KAVRA_HOME is set and before the core exists, so files placed here are present
    // when the core starts.
    if (options.before_start)
        options.before_start(home_.path());
    queue_ = std::make_shared<host::MainQueue>();
    recorder_ = std::make_shared<Recorder>(*queue_);
    core_ = std::make_unique<app::HeadlessCore>(
        queue_, app::HeadlessOptions{.args = options.args,
                                     .timing = options.timing,
                                     .threads = {2, 2},
                                     .automations_scheduler = options.automations_scheduler});
    core_->app().add_event_sink(recorder_);
}

AppHarness::~AppHarness()
{
    // The core goes first, so that its shutdown still runs with KAVRA_HOME pointing at the
    // temporary folder, which is removed only later with the members.
    core_.reset();
    if (old_home_env_)
        ::setenv("KAVRA_HOME", old_home_env_->c_str(), 1);
    else
        ::unsetenv("KAVRA_HOME");
}

host::App& AppHarness::app()
{
    return core_->app();
}

std::shared_ptr<PendingCall> AppHarness::start(const std::string& command, Json args, std::optional<host::RawBody> body,
                                               const std::string& window)
{
    auto call = std::make_shared<PendingCall>();
    host::Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(args);
    invocation.body = std::move(body);
    invocation.window = window;
    invocation.channels = recorder_;
    invocation.responder = std::make_shared<RecordingResponder>(call, *queue_);
    // A refused command gets its outcome here, so `wait` returns at once with `handled` false
    // instead of running to the time limit.
    if (!core_->dispatcher().invoke(std::move(invocation))) {
        std::lock_guard lock(call->mutex);
        call->outcome = Outcome{false, std::nullopt, std::nullopt, std::nullopt};
    }
    return call;
}

Outcome AppHarness::wait(const std::shared_ptr<PendingCall>& call)
{
    // The predicate holds the call's lock only while it looks, never during a pump, because the
    // responder needs that lock to store the answer.
    pump_until([&] {
        std::lock_guard lock(call->mutex);
        return call->outcome.has_value();
    });
    std::lock_guard lock(call->mutex);
    // Reached without an outcome only when the time limit passed; the test then gets an error
    // outcome with `handled` true.
    return call->outcome.value_or(Outcome{true, std::nullopt, "no answer from the command", std::nullopt});
}

Outcome AppHarness::invoke(const std::string& command, Json args, std::optional<host::RawBody> body,
                           const std::string& window)
{
    return wait(start(command, std::move(args), std::move(body), window));
}

std::vector<Json> AppHarness::channel_messages(const std::string& id, std::size_t count)
{
    // With a count of 0 this holds at once and nothing is pumped. After a timeout the messages
    // gathered so far are returned, possibly fewer than `count`.
    pump_until([&] {
        std::lock_guard lock(recorder_->mutex);
        return recorder_->channels[id].size() >= count;
    });
    std::lock_guard lock(recorder_->mutex);
    return recorder_->channels[id];
}

std::vector<std::string> AppHarness::channel_texts(const std::string& id)
{
    // Does not pump, so it shows only what has already been sent.
    std::lock_guard lock(recorder_->mutex);
    return recorder_->texts[id];
}

std::vector<std::pair<std::string, Json>> AppHarness::events()
{
    // Runs work already posted, without waiting for more. It must precede the lock: that work may
    // emit an event on this thread, which takes the same mutex.
    queue_->pump(std::chrono::milliseconds(0));
    std::lock_guard lock(recorder_->mutex);
    return recorder_->events;
}

std::vector<WindowEvent> AppHarness::window_events()
{
    queue_->pump(std::chrono::milliseconds(0));
    std::lock_guard lock(recorder_->mutex);
    return recorder_->window_events;
}

bool AppHarness::pump_until(const std::function<bool()>& done)
{
    // The condition is tested before the clock, so one that became true during the last pump still
    // counts as success.
    auto deadline = std::chrono::steady_clock::now() + give_up_after;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Short slices make the condition and the deadline get checked again even if no
        // notification arrives.
        queue_->pump(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace kavra::test
