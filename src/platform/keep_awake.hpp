#pragma once

#include <memory>

namespace kavra::platform {

// Keeps the computer from going to sleep while held. Any thread; hold and release pair up.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    virtual void hold() = 0;
    virtual void release() = 0;
};

std::unique_ptr<SleepInhibitor> make_sleep_inhibitor();  // linux/placeholders.cpp

}  // namespace kavra::platform
