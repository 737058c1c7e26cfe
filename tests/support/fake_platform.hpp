#pragma once

// Recording fakes of the platform facilities, for tests without a display.

#include <atomic>
#include <map>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/deep_link.hpp"
#include "platform/download_handler.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/keep_awake.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/shortcut.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/window_focus.hpp"

namespace kavra::test {

// The windows' focus as the test sets it; counts how often it was asked.
class FakeWindowFocus final : public platform::WindowFocus {
public:
    bool any_window_focused() const override
    {
        ++asked;
        return focused.load();
    }
    std::atomic<bool> focused{false};
    mutable std::atomic<int> asked{0};
};

class FakeNotifier final : public platform::Notifier {
public:
    void show(const platform::Toast& toast, Shown outcome) override
    {
        Result<void> result;
        {
            std::lock_guard held(mutex);
            shown.push_back(toast);
            if (refuse)
                result = Error(*refuse);
        }
        if (outcome)
            outcome(std::move(result));
    }
    std::vector<platform::Toast> toasts()
    {
        std::lock_guard held(mutex);
        return shown;
    }

    std::optional<std::string> refuse;
    std::mutex mutex;
    std::vector<platform::Toast> shown;
};

class FakeTrayItem final : public platform::TrayItem {
public:
    void set_checked(bool value) override { checked = value; }
    void set_text(const std::string& value) override { text = value; }
    std::optional<bool> checked;
    std::string text;
};

class FakeTray final : public platform::TrayBuilder {
public:
    Result<platform::TrayMenu> build(bool shortcut_checked, bool autostart_checked,
                                     platform::TrayHandlers tray_handlers) override
    {
        ++builds;
        handlers = std::move(tray_handlers);
        if (refuse)
            return Error(*refuse);
        shortcut->checked = shortcut_checked;
        autostart->checked = autostart_checked;
        return platform::TrayMenu{shortcut, autostart, update, quick};
    }
    // Plays a click on a menu item; a check item's mark flips first, as in a real menu.
    void click(const std::string& id)
    {
        if (id == "shortcut")
            shortcut->checked = !shortcut->checked.value_or(false);
        if (id == "autostart")
            autostart->checked = !autostart->checked.value_or(false);
        handlers.menu(id);
    }
    std::optional<std::string> refuse;
    int builds = 0;
    platform::TrayHandlers handlers;
    std::shared_ptr<FakeTrayItem> shortcut = std::make_shared<FakeTrayItem>();
    std::shared_ptr<FakeTrayItem> autostart = std::make_shared<FakeTrayItem>();
    std::shared_ptr<FakeTrayItem> update = std::make_shared<FakeTrayItem>();
    std::shared_ptr<FakeTrayItem> quick = std::make_shared<FakeTrayItem>();
};

class FakeShortcuts final : public platform::ShortcutRegistrar {
public:
    Result<void> register_shortcut(const std::string& accelerator,
                                   std::function<void(platform::ShortcutState)> on_key) override
    {
        attempts.push_back(accelerator);
        if (refuse)
            return Error(*refuse);
        registered[accelerator] = std::move(on_key);
        return {};
    }
    // Plays a press or release of a registered shortcut.
    void play(const std::string& accelerator, platform::ShortcutState state) { registered.at(accelerator)(state); }
    Result<void> unregister_shortcut(const std::string& accelerator) override
    {
        registered.erase(accelerator);
        return {};
    }
    std::optional<std::string> refuse;
    std::vector<std::string> attempts;
    std::map<std::string, std::function<void(platform::ShortcutState)>> registered;
};

class FakeDeepLinks final : public platform::DeepLinks {
public:
    void subscribe(std::function<void(const std::vector<std::string>&)> on_urls) override
    {
        listeners.push_back(std::move(on_urls));
    }
    // Called on whichever thread registers, so what it records is read under the lock.
    Result<void> register_scheme(const std::string& scheme) override
    {
        std::lock_guard held(mutex_);
        schemes_.push_back(scheme);
        threads_.push_back(std::this_thread::get_id());
        return {};
    }
    std::vector<std::string> current() const override { return start_links; }
    void second_start(const std::vector<std::string>& args) override { second_starts.push_back(args); }

    std::vector<std::string> schemes() const
    {
        std::lock_guard held(mutex_);
        return schemes_;
    }
    // The thread of each registration, in order.
    std::vector<std::thread::id> registering_threads() const
    {
        std::lock_guard held(mutex_);
        return threads_;
    }

    std::vector<std::vector<std::string>> second_starts;
    std::vector<std::function<void(const std::vector<std::string>&)>> listeners;
    std::vector<std::string> start_links;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::vector<std::thread::id> threads_;
};

// Start at login held in `state`; records each switch. With `through` set, both calls go to
// that facility instead (a real one, in the desktop layer's tests) and are still recorded.
class FakeAutostart final : public platform::Autostart {
public:
    std::optional<bool> enabled() const override { return through ? through->enabled() : state; }
    Result<void> set_enabled(bool enabled) override
    {
        switches.push_back(enabled);
        if (through)
            return through->set_enabled(enabled);
        if (refuse)
            return Error(*refuse);
        state = enabled;
        return {};
    }
    std::optional<bool> state = false;
    std::optional<std::string> refuse;  // the facility's text when switching fails
    std::vector<bool> switches;
    std::shared_ptr<platform::Autostart> through;
};

class FakeSingleInstance final : public platform::SingleInstance {
public:
    Result<platform::InstanceRole> acquire(const std::vector<std::string>&, const std::string&) override
    {
        return first ? platform::InstanceRole::first : platform::InstanceRole::forwarded;
    }
    void serve(Runtime&, const Timing&, std::function<void(platform::SecondStart)> handler) override
    {
        second_start = std::move(handler);
    }
    bool first = true;
    std::function<void(platform::SecondStart)> second_start;
};

class FakeSleepInhibitor final : public platform::SleepInhibitor {
public:
    void hold() override { ++holds; }
    void release() override { ++releases; }
    int holds = 0;
    int releases = 0;
};

class FakeDownloads final : public platform::DownloadHandler {
public:
    struct Event {
        std::string kind;  // "requested" or "finished"
        platform::DownloadKey key = 0;
        std::string url;
        std::string path;  // the proposal, or the final path
        bool succeeded = false;
    };
    std::string requested(platform::DownloadKey key, const std::string& url, const std::string& proposed) override
    {
        std::lock_guard held(mutex);
        events.push_back({"requested", key, url, proposed, false});
        return destination;
    }
    void finished(platform::DownloadKey key, const std::string& url, const std::string& path, bool succeeded) override
    {
        std::lock_guard held(mutex);
        events.push_back({"finished", key, url, path, succeeded});
    }
    // Plays one download's life into `handler`, as a web view reports it: the question where
    // it goes, then, for a failure, "failed" and "finished" as one outcome.
    static std::string play(platform::DownloadHandler& handler, platform::DownloadKey key, const std::string& url,
                            bool succeeded, const std::string& proposed = {})
    {
        std::string destination = handler.requested(key, url, proposed);
        handler.finished(key, url, destination, succeeded);
        return destination;
    }

    std::string destination = "/tmp/kavra-fake-download";
    std::mutex mutex;
    std::vector<Event> events;
};

// The file dialogs: records each dialog and answers with the next scripted choice (none left:
// cancelled). With `hold` set, a dialog waits, as the user would, until `release`.
class FakeFileDialogs final : public platform::FileDialogs {
public:
    using Choice = std::vector<std::optional<std::filesystem::path>>;

    std::vector<std::optional<std::filesystem::path>> run(const platform::FileDialog& dialog) override
    {
        std::unique_lock held(mutex_);
        shown_.push_back(dialog);
        changed_.notify_all();
        changed_.wait(held, [&] { return !hold; });
        if (choices_.empty())
            return {};
        Choice choice = std::move(choices_.front());
        choices_.erase(choices_.begin());
        return choice;
    }

    std::optional<std::filesystem::path> known_folder(platform::KnownFolder folder) override
    {
        std::lock_guard held(mutex_);
        auto found = folders.find(folder);
        return found == folders.end() ? std::nullopt : std::optional(found->second);
    }

    void answer(Choice choice)
    {
        std::lock_guard held(mutex_);
        choices_.push_back(std::move(choice));
    }
    void release()
    {
        std::lock_guard held(mutex_);
        hold = false;
        changed_.notify_all();
    }
    // Waits (bounded) until `count` dialogs were shown.
    bool wait_shown(std::size_t count)
    {
        std::unique_lock held(mutex_);
        return changed_.wait_for(held, std::chrono::seconds(20), [&] { return shown_.size() >= count; });
    }
    std::vector<platform::FileDialog> shown()
    {
        std::lock_guard held(mutex_);
        return shown_;
    }

    bool hold = false;  // set before the dialog runs
    std::map<platform::KnownFolder, std::filesystem::path> folders;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::FileDialog> shown_;
    std::vector<Choice> choices_;
};

class FakeOpener final : public platform::Opener {
public:
    Result<void> open_uri(const std::string& uri) override
    {
        std::function<void(const std::string&)> follow;
        {
            std::lock_guard held(mutex);
            opened.push_back(uri);
            if (refuse)
                return Error(*refuse);
            follow = on_open;
        }
        // Outside the lock: a hook that plays the browser may take a while.
        if (follow)
            follow(uri);
        return {};
    }
    Result<void> reveal(const std::string& path) override
    {
        std::function<void()> wait;
        {
            std::lock_guard held(mutex);
            revealed.push_back(path);
            if (refuse)
                return Error(*refuse);
            wait = before_reveal;
        }
        // Outside the lock: a hook that plays a slow file manager holds its caller.
        if (wait)
            wait();
        return {};
    }
    std::vector<std::string> uris()
    {
        std::lock_guard held(mutex);
        return opened;
    }
    std::vector<std::string> reveals()
    {
        std::lock_guard held(mutex);
        return revealed;
    }
    std::optional<std::string> refuse;
    // Runs for each opened address (for example a test browser that follows it); set before use.
    std::function<void(const std::string&)> on_open;
    // Runs in each reveal before it succeeds (a file manager that takes its time); set before use.
    std::function<void()> before_reveal;
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
};

}  // namespace kavra::test
