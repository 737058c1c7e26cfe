/*
 * Fetches the text of the PRIMARY selection by playing the requestor's part of the X selection
 * protocol: it makes an unmapped window, asks for a conversion to UTF-8 into a property of that
 * window, polls for the notice until the deadline, then reads the property. Every path past the
 * opened display ends by destroying the window and closing the connection.
 */
#include "web/x_selection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>
#include <thread>

namespace kavra::test {

std::string primary_selection(std::chrono::milliseconds limit)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom property = XInternAtom(display, "KAVRA_TEST_SELECTION", False);
    XConvertSelection(display, XA_PRIMARY, utf8, property, window, CurrentTime);
    XFlush(display);

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        // Polling keeps the deadline in force, because XNextEvent would wait without end for an
        // owner that never answers.
        if (XPending(display) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionNotify)
            continue;
        answered = true;
        if (event.xselection.property == None)
            break;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The property holds the text only after SelectionNotify names it; reading it also deletes
        // it.
        if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items,
                               &after, &data)
                == Success
            && data) {
            if (format == 8)
                text.assign(reinterpret_cast<const char*>(data), items);
            XFree(data);
        }
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return text;
}

}  // namespace kavra::test
