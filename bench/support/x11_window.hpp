// Finding which process owns a window on the X server, for the benchmarks that time or measure a
// program by its window. Included only by benchmark sources: Xlib's macros come with it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

namespace kavra::bench {

// The _NET_WM_PID of a window, or of one of its children (a window manager's frame holds the
// client one level down); 0 when neither has one.
inline pid_t window_pid(Display* display, Window window)
{
    static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    auto own_pid = [&](Window w) -> pid_t {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
                Success &&
            value) {
            if (type == XA_CARDINAL && format == 32 && items == 1)
                pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value));
            XFree(value);
        }
        return pid;
    };
    if (pid_t pid = own_pid(window))
        return pid;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    pid_t found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i)
            found = own_pid(children[i]);
        if (children)
            XFree(children);
    }
    return found;
}

}  // namespace kavra::bench
