#pragma once

// The desktop program in-process with fake facilities and no display: start-up's first
// states, the dispatcher with every command, then the setup hook. The test thread is the main
// thread; `pump_until` runs posted main-thread work.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "host/call.hpp"
#include "host/channel.hpp"
#include "app/commands.hpp"
#include "host/dispatcher.hpp"
#include "host/main_queue.hpp"
#include "app/setup_hook.hpp"
#include "app/startup.hpp"
#include "core/runtime.hpp"
#include "support/fake_platform.hpp"
#include "support/fake_windows.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {

class FakeDesktop {
public:
    struct Options {
        app::StartFlags flags;
        Timing timing = Timing::defaults();
        // The site address start-up gets.
        std::string site = "https://kavra.test/";
        // Runs with the home folder chosen, before anything opens a store.
        std::function<void(const std::filesystem::path& home)> before_start;
        // Runs on the fakes before the setup hook.
        std::function<void(FakeDesktop&)> before_setup;
    };

    struct Answer {
        std::optional<Json> result;
        std::optional<std::string> error;
        std::optional<std::string> text;  // the result as sent, when it kept its member order
    };

    // Options whose reveal fall-back never fires within a test.
    static Options without_reveal(app::StartFlags flags = {})
    {
        Options options;
        options.flags = flags;
        options.timing.main_window_show_delay = std::chrono::seconds(3600);
        return options;
    }

    FakeDesktop() : FakeDesktop(Options()) {}
    explicit FakeDesktop(Options options)
    {
        if (const char* old = std::getenv("KAVRA_HOME"))
            old_home_ = old;
        ::setenv("KAVRA_HOME", home_.path().c_str(), 1);
        if (options.before_start)
            options.before_start(home_.path());
        runtime_ = std::make_unique<Runtime>(Runtime::Threads{2, 2});
        queue_ = std::make_shared<host::MainQueue>();
        app_ = std::make_unique<host::App>(*runtime_, queue_, options.timing);
        events_ = std::make_shared<EventLog>();
        app_->add_event_sink(events_);
        app::register_first_states(*app_, app::build_app_config(), options.site);
        dispatcher_ = std::make_unique<host::Dispatcher>(*app_);
        app::register_commands(*dispatcher_);
        if (options.before_setup)
            options.before_setup(*this);
        host::DesktopFacilities facilities{windows, tray,  shortcuts, deep_links, notifier,
                                          autostart, opener, sleep,      downloads,  focus,
                                          [this] { ++quits; }};
        facilities.dialogs = dialogs;
        setup_result = app::setup_app(*app_, options.flags, std::move(facilities));
    }

    ~FakeDesktop()
    {
        runtime_->stop();
        if (old_home_)
            ::setenv("KAVRA_HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("KAVRA_HOME");
    }

    host::App& app() { return *app_; }
    const std::filesystem::path& home() const { return home_.path(); }

    // Calls a synchronous command from `window` and returns its answer.
    Answer invoke(const std::string& command, Json args = Json::object(), const std::string& window = "main")
    {
        auto responder = std::make_shared<Recorder>();
        host::Invocation invocation;
        invocation.command = command;
        invocation.args = std::move(args);
        invocation.window = window;
        invocation.responder = responder;
        invocation.channels = channels_;
        dispatcher_->invoke(std::move(invocation));
        pump_until([&] { return responder->answered(); });
        return responder->answer();
    }

    // Runs posted main-thread work until `done` holds; false after a minute. The bound is time,
    // not rounds: a busy queue ends rounds early, and a loaded machine makes honest work slow.
    bool pump_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            queue_->pump(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The value that passes channel `id` as an argument.
    static Json channel(const std::string& id) { return Json{{host::channel_marker_key, id}}; }
    // The messages sent on channel `id` so far, as written (member order kept).
    std::vector<std::string> channel_texts(const std::string& id) { return channels_->texts(id); }
    // Pumps until channel `id` has at least `count` messages; false when they did not come.
    bool wait_channel(const std::string& id, std::size_t count = 1)
    {
        return pump_until([&] { return channels_->texts(id).size() >= count; });
    }

    std::vector<std::pair<std::string, Json>> events() { return events_->all(); }
    // The payloads of the events named `name`, in order.
    std::vector<Json> payloads(std::string_view name)
    {
        std::vector<Json> found;
        for (auto& [event, payload] : events_->all()) {
            if (event == name)
                found.push_back(std::move(payload));
        }
        return found;
    }

    std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
    std::shared_ptr<FakeDeepLinks> deep_links = std::make_shared<FakeDeepLinks>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeSleepInhibitor> sleep = std::make_shared<FakeSleepInhibitor>();
    std::shared_ptr<FakeDownloads> downloads = std::make_shared<FakeDownloads>();
    std::shared_ptr<FakeWindowFocus> focus = std::make_shared<FakeWindowFocus>();
    std::shared_ptr<FakeFileDialogs> dialogs = std::make_shared<FakeFileDialogs>();
    Result<void> setup_result;
    int quits = 0;

    class Recorder;
    // Starts a call of any kind and returns at once; `wait` pumps until it is answered.
    std::shared_ptr<Recorder> start(const std::string& command, Json args = Json::object(),
                                    std::optional<host::RawBody> body = {}, const std::string& window = "main")
    {
        auto responder = std::make_shared<Recorder>();
        host::Invocation invocation;
        invocation.command = command;
        invocation.args = std::move(args);
        invocation.body = std::move(body);
        invocation.window = window;
        invocation.responder = responder;
        invocation.channels = channels_;
        dispatcher_->invoke(std::move(invocation));
        return responder;
    }
    Answer wait(const std::shared_ptr<Recorder>& call)
    {
        pump_until([&] { return call->answered(); });
        return call->answer();
    }
    // Calls a command with a raw body and waits for its answer.
    Answer invoke_raw(const std::string& command, host::RawBody body)
    {
        return wait(start(command, Json::object(), std::move(body)));
    }
    // The reply-channel message of one reply-style call, parsed; null when none came.
    Json reply_of(const std::string& command, Json args)
    {
        const std::string id = "reply-" + std::to_string(++reply_calls_);
        args["reply"] = channel(id);
        auto answer = invoke(command, std::move(args));
        if (!answer.result)
            return Json{{"callError", answer.error.value_or("")}};
        if (!wait_channel(id))
            return Json(nullptr);
        return Json::parse(channels_->texts(id).front());
    }

    class Recorder final : public host::Responder {
    public:
        void resolve(const Json& value) override
        {
            std::lock_guard held(mutex_);
            if (!answered_)
                answer_.result = value;
            answered_ = true;
        }
        void resolve_text(std::string json_text) override
        {
            {
                std::lock_guard held(mutex_);
                if (!answered_)
                    answer_.text = json_text;
            }
            Responder::resolve_text(std::move(json_text));
        }
        void reject(const std::string& message) override
        {
            std::lock_guard held(mutex_);
            if (!answered_)
                answer_.error = message;
            answered_ = true;
        }
        bool answered()
        {
            std::lock_guard held(mutex_);
            return answered_;
        }
        Answer answer()
        {
            std::lock_guard held(mutex_);
            return answer_;
        }

    private:
        std::mutex mutex_;
        bool answered_ = false;
        Answer answer_;
    };

private:
    int reply_calls_ = 0;

    // Collects what commands send on channels, as the text each message was written as.
    class ChannelLog final : public host::ChannelTransport {
    public:
        bool send(const std::string& id, const Json& message) override { return send_text(id, message.dump()); }
        bool send_text(const std::string& id, const std::string& json_text) override
        {
            std::lock_guard held(mutex_);
            seen_[id].push_back(json_text);
            return true;
        }
        std::vector<std::string> texts(const std::string& id)
        {
            std::lock_guard held(mutex_);
            return seen_[id];
        }

    private:
        std::mutex mutex_;
        std::map<std::string, std::vector<std::string>> seen_;
    };

    class EventLog final : public host::EventSink {
    public:
        void emit(std::string_view name, const Json& payload) override
        {
            std::lock_guard held(mutex_);
            seen_.emplace_back(std::string(name), payload);
        }
        std::vector<std::pair<std::string, Json>> all()
        {
            std::lock_guard held(mutex_);
            return seen_;
        }

    private:
        std::mutex mutex_;
        std::vector<std::pair<std::string, Json>> seen_;
    };

    TempDir home_;
    std::optional<std::string> old_home_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<host::MainQueue> queue_;
    std::unique_ptr<host::App> app_;
    std::shared_ptr<EventLog> events_;
    std::shared_ptr<ChannelLog> channels_ = std::make_shared<ChannelLog>();
    std::unique_ptr<host::Dispatcher> dispatcher_;
};

}  // namespace kavra::test
