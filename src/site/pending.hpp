#pragma once

#include <chrono>
#include <mutex>

namespace kavra::site {

// The update waiting to be installed (none until the updater is built) and the time the main
// window last lost the focus, for installing updates only while the user is away. The time is
// on the monotonic clock, so a change of the wall clock does not make the user seem away.
class Pending {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pending(Clock::time_point last_focus_loss) : last_focus_loss_(last_focus_loss) {}

    // Records a focus change of the main window. Any thread. Only a loss of the focus starts
    // the time away again; a repeated "unfocused" (a second window closing, say) does not.
    void note_focus(bool focused, Clock::time_point now = Clock::now())
    {
        std::lock_guard held(mutex_);
        if (focused_ && !focused)
            last_focus_loss_ = now;
        focused_ = focused;
    }

    Clock::time_point last_focus_loss() const
    {
        std::lock_guard held(mutex_);
        return last_focus_loss_;
    }
    bool focused() const
    {
        std::lock_guard held(mutex_);
        return focused_;
    }

private:
    mutable std::mutex mutex_;
    Clock::time_point last_focus_loss_;
    bool focused_ = false;
};

}  // namespace kavra::site
