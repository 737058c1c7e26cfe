// The only test source that speaks Xlib: its macros stay out of the test code.
#include "x_input_state.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>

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

bool keyboard_carries(char32_t character)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // Unicode keysyms as X11 spells them; Latin-1 characters are their own keysyms.
    const KeySym sym = character < 0x100 ? character : 0x01000000ul | character;
    bool found = false;
    // Through XKB, which sees every layout group of a key, as the back end writes them.
    if (XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
        for (int code = xkb->min_key_code; !found && code <= xkb->max_key_code; ++code)
            for (int group = 0; !found && group < XkbKeyNumGroups(xkb, code); ++group)
                for (int level = 0; !found && level < XkbKeyGroupWidth(xkb, code, group); ++level)
                    found = XkbKeySymEntry(xkb, code, level, group) == sym;
        XkbFreeKeyboard(xkb, 0, True);
    }
    XCloseDisplay(display);
    return found;
}

}  // namespace kavra::test
