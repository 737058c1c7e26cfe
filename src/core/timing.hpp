#pragma once

#include <chrono>

namespace kavra {

// Every fixed duration of the program in one place. The defaults are the product's values;
// tests shorten them through `Timing::for_tests()` or by changing single members. Nothing
// here is a user setting.
struct Timing {
    using ms = std::chrono::milliseconds;
    using s = std::chrono::seconds;

    // Start-up.
    s relaunch_marker_max_age = s(600);
    s main_window_show_delay = s(5);

    // HTTP clients made at start-up.
    s http_connect_timeout = s(20);
    s http_pool_idle_timeout = s(90);

    // How long kavra-invoke waits for pending calls after its input ends, by default.
    s invoke_linger = s(5);

    static const Timing& defaults();
};

}  // namespace kavra
