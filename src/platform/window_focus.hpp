#pragma once

// Whether one of the program's windows has keyboard focus, for code that runs off the main
// thread (the agent's notifications: a question asked while the user looks at a window
// needs no toast).
namespace kavra::platform {

class WindowFocus {
public:
    virtual ~WindowFocus() = default;
    // True while any window of the program has focus; kept by the windows' focus-in and
    // focus-out handlers on the main thread. Any thread; never blocks.
    virtual bool any_window_focused() const = 0;
};

}  // namespace kavra::platform
