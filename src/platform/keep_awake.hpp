#pragma once

#include <chrono>
#include <memory>

#include "core/timing.hpp"

namespace kavra::platform {

// Keeps the computer from going to sleep while held. Any thread; hold and release pair up.
// Neither blocks: each only passes the request on to the holder thread, so callers may hold
// their own locks. When no inhibitor service exists, the holder writes one line to standard
// error per refused hold and holds nothing.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    virtual void hold() = 0;
    virtual void release() = 0;
};

// logind's sleep and idle inhibitor on the system bus, else the session's screen saver
// inhibitor; each D-Bus call of the holder waits at most `call_bound`.
std::unique_ptr<SleepInhibitor> make_sleep_inhibitor(std::chrono::milliseconds call_bound = Timing::defaults().desktop_call);
// linux/sleep_inhibitor.cpp

}  // namespace kavra::platform
