#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "host/shell_services.hpp"
#include "platform/keep_awake.hpp"

namespace kavra::host {

// The keep-awake state: the number of agent runs in progress and whether the sleep
// inhibitor is held, under one lock. The settings lock may be taken while it is held.
class Power final : public KeepAwake {
public:
    // A null inhibitor counts the runs and holds nothing until one is attached.
    explicit Power(std::shared_ptr<platform::SleepInhibitor> inhibitor) : inhibitor_(std::move(inhibitor)) {}

    // Attaches the system's inhibitor once the desktop facilities exist; holds it at once
    // when keep-awake is already on.
    void attach_inhibitor(std::shared_ptr<platform::SleepInhibitor> inhibitor)
    {
        std::lock_guard held(mutex_);
        inhibitor_ = std::move(inhibitor);
        if (awake_ && inhibitor_)
            inhibitor_->hold();
    }

    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex_); }
    unsigned active_runs(const std::unique_lock<std::mutex>&) const override { return active_runs_; }
    void set_awake(bool awake, const std::unique_lock<std::mutex>&) override
    {
        if (awake == awake_)
            return;
        awake_ = awake;
        if (!inhibitor_)
            return;
        if (awake)
            inhibitor_->hold();
        else
            inhibitor_->release();
    }

    // A run started or ended; keep-awake follows with `keep_awake_setting`.
    void run_started(bool keep_awake_setting, const std::unique_lock<std::mutex>& held)
    {
        ++active_runs_;
        if (keep_awake_setting)
            set_awake(true, held);
    }
    void run_ended(const std::unique_lock<std::mutex>& held)
    {
        if (active_runs_ > 0)
            --active_runs_;
        if (active_runs_ == 0)
            set_awake(false, held);
    }

    bool awake(const std::unique_lock<std::mutex>&) const { return awake_; }

private:
    std::shared_ptr<platform::SleepInhibitor> inhibitor_;
    std::mutex mutex_;
    unsigned active_runs_ = 0;
    bool awake_ = false;
};

}  // namespace kavra::host
