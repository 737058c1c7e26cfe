// The only test source that speaks Xlib: its macros stay out of the test code.
#include "x_input_state.hpp"

#include <X11/Xlib.h>

namespace kavra::test {

HeldInput held_input()
{
    HeldInput held;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return held;
    held.reachable = true;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (int code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8)))
            held.keys.push_back(code);
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask);
    held.buttons = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    XCloseDisplay(display);
    return held;
}

}  // namespace kavra::test
