#pragma once

// Keys typed into the X server of the live tests: xdotool (XTest) presses, the lock keys and
// the server's auto-repeat, each put back as it was.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

#include "platform/live/live_support.hpp"

namespace kavra::test {

// The registrar's answer when another X client holds the keys.
inline constexpr const char* x11_taken_text = "сочетание уже перехвачено другим клиентом X11";

inline void xdotool(const std::string& args)
{
    (void)std::system(("timeout 20 xdotool " + args + " >/dev/null 2>&1").c_str());
}

// The value after `label` in `xset q` ("Num Lock:    on", "auto repeat delay:  660").
inline std::string xset_value(const std::string& label)
{
    std::string out = command_output("xset q 2>/dev/null");
    auto at = out.find(label);
    if (at == std::string::npos)
        return {};
    std::istringstream rest(out.substr(at + label.size()));
    std::string value;
    rest >> value;
    return value;
}

inline bool lock_on(const std::string& lock) { return xset_value(lock + ":") == "on"; }

// Switches a lock key (Num_Lock, Caps_Lock) to `on` and back when the object goes.
class LockKey {
public:
    LockKey(std::string key, std::string label, bool on)
        : key_(std::move(key))
        , label_(std::move(label))
    {
        if (lock_on(label_) != on) {
            xdotool("key " + key_);
            toggled_ = true;
        }
    }
    ~LockKey()
    {
        if (toggled_)
            xdotool("key " + key_);
    }
    bool on() const { return lock_on(label_); }

private:
    std::string key_;
    std::string label_;
    bool toggled_ = false;
};

// The server's auto-repeat made quick (200 ms before the first repeat) and switched on, put back
// as it was when the object goes.
class QuickAutoRepeat {
public:
    QuickAutoRepeat()
        : was_on_(xset_value("auto repeat:") == "on")
        , delay_ms_(xset_value("auto repeat delay:"))
        , rate_(xset_value("repeat rate:"))
    {
        (void)std::system("xset r on >/dev/null 2>&1; xset r rate 200 30 >/dev/null 2>&1");
    }
    ~QuickAutoRepeat()
    {
        if (!delay_ms_.empty() && !rate_.empty())
            (void)std::system(("xset r rate " + delay_ms_ + " " + rate_ + " >/dev/null 2>&1").c_str());
        if (!was_on_)
            (void)std::system("xset r off >/dev/null 2>&1");
    }
    std::chrono::milliseconds delay() const
    {
        return std::chrono::milliseconds(std::atol(xset_value("auto repeat delay:").c_str()));
    }

private:
    bool was_on_;
    std::string delay_ms_;
    std::string rate_;
};

}  // namespace kavra::test
