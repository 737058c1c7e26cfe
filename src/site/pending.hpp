#pragma once

#include <chrono>
#include <mutex>

namespace kavra::site {

// The update waiting to be installed (none until the updater is built) and the time the main
// window last lost the focus, for installing updates only while the user is away.
class Pending {
public:
    explicit Pending(std::chrono::system_clock::time_point last_focus_loss) : last_focus_loss_(last_focus_loss) {}

    // Records a focus change of the main window. Any thread.
    void note_focus(bool focused)
    {
        std::lock_guard held(mutex_);
        focused_ = focused;
        if (!focused)
            last_focus_loss_ = std::chrono::system_clock::now();
    }

    std::chrono::system_clock::time_point last_focus_loss() const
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
    std::chrono::system_clock::time_point last_focus_loss_;
    bool focused_ = false;
};

}  // namespace kavra::site
