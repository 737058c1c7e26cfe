#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "site/update/release.hpp"

namespace kavra::site {

// The update state of the process: the release last reported, the last status shown, the
// version whose idle install failed, the package downloaded in the background (a staged file in
// the home folder: the state holds its path, never its bytes), and the main
// window's focus for installing only while the user is away. Each field has its own lock,
// held for one read or swap; the flags are atomic. Any thread.
class Pending {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pending(Clock::time_point created) : unfocused_since_(created) {}

    // The version of the release last reported, or none.
    std::optional<std::string> available() const
    {
        std::lock_guard held(known_mutex_);
        if (!known_update_)
            return std::nullopt;
        return known_update_->version;
    }
    std::optional<update::Release> known_update() const
    {
        std::lock_guard held(known_mutex_);
        return known_update_;
    }
    void set_known_update(update::Release release)
    {
        std::lock_guard held(known_mutex_);
        known_update_ = std::move(release);
    }

    std::optional<Json> last_status() const
    {
        std::lock_guard held(status_mutex_);
        return last_status_;
    }
    void set_last_status(Json status)
    {
        std::lock_guard held(status_mutex_);
        last_status_ = std::move(status);
    }

    std::optional<std::string> failed_version() const
    {
        std::lock_guard held(failed_mutex_);
        return failed_version_;
    }
    void set_failed_version(std::string version)
    {
        std::lock_guard held(failed_mutex_);
        failed_version_ = std::move(version);
    }

    // Whether the downloaded package is of exactly this version.
    bool is_ready(std::string_view version) const
    {
        std::lock_guard held(ready_mutex_);
        return ready_package_ && ready_package_->first == version;
    }
    // Takes the downloaded package's file when it is of exactly this version; leaves it
    // otherwise.
    std::optional<std::filesystem::path> take_ready(std::string_view version)
    {
        std::lock_guard held(ready_mutex_);
        if (!ready_package_ || ready_package_->first != version)
            return std::nullopt;
        std::filesystem::path file = std::move(ready_package_->second);
        ready_package_.reset();
        return file;
    }
    // Holds `file` as the package of `version`; returns the file of the package it replaces,
    // for the caller to remove.
    std::optional<std::filesystem::path> set_ready(std::string version, std::filesystem::path file)
    {
        std::lock_guard held(ready_mutex_);
        std::optional<std::filesystem::path> replaced;
        if (ready_package_)
            replaced = std::move(ready_package_->second);
        ready_package_.emplace(std::move(version), std::move(file));
        return replaced;
    }

    // Records a focus change of the main window. Only a loss of the focus starts the time away
    // again; a repeated "unfocused" (a second close, say) does not.
    void note_focus(bool focused, Clock::time_point now = Clock::now())
    {
        const bool was_focused = main_focused.exchange(focused);
        if (was_focused && !focused) {
            std::lock_guard held(focus_mutex_);
            unfocused_since_ = now;
        }
    }
    Clock::time_point unfocused_since() const
    {
        std::lock_guard held(focus_mutex_);
        return unfocused_since_;
    }
    bool focused() const { return main_focused.load(); }

    std::atomic<bool> install_running{false};    // an install owns the update
    std::atomic<bool> idle_task_started{false};  // the idle installer has been started
    std::atomic<bool> main_focused{false};

private:
    mutable std::mutex known_mutex_;
    std::optional<update::Release> known_update_;
    mutable std::mutex status_mutex_;
    std::optional<Json> last_status_;
    mutable std::mutex failed_mutex_;
    std::optional<std::string> failed_version_;
    mutable std::mutex ready_mutex_;
    std::optional<std::pair<std::string, std::filesystem::path>> ready_package_;
    mutable std::mutex focus_mutex_;
    Clock::time_point unfocused_since_;
};

}  // namespace kavra::site
