/*
 * Reads the X screen and selection for the checks: the text behind a mouse selection, a hash of
 * the whole picture, and a count of pixels of one colour in part of a window. Each entry point
 * opens its own connection and closes it before returning. The two picture readers share one
 * helper that clips a rectangle and fetches it from the root window, so they see what is really
 * shown, including whatever covers the window in question.
 */
#include "web/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

namespace kavra::test {

std::string primary_selection(std::chrono::milliseconds limit)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    // This window is never mapped; it exists only as the requestor, the place where the
    // selection's owner leaves its answer.
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom property = XInternAtom(display, "KAVRA_TEST_SELECTION", False);
    // The conversion is asynchronous: the owner writes the text into `property` of `window` and a
    // SelectionNotify event then reports it, so the text can be read only after that event.
    XConvertSelection(display, XA_PRIMARY, utf8, property, window, CurrentTime);
    XFlush(display);

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        // XNextEvent blocks on an empty queue, which would ignore `limit`; the queue is therefore
        // polled every 20 ms.
        if (XPending(display) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionNotify)
            continue;
        answered = true;
        // None means that there is no owner or that it cannot give UTF-8; the text stays empty
        // without waiting for the deadline.
        if (event.xselection.property == None)
            break;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so LONG_MAX / 4 asks for the whole property in
        // one read; True deletes it once read.
        if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items,
                               &after, &data)
                == Success
            && data) {
            // Only with format 8 is `items` a count of bytes; any other format leaves the text
            // empty.
            if (format == 8)
                text.assign(reinterpret_cast<const char*>(data), items);
            XFree(data);
        }
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return text;
}

namespace {

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayClose>;

struct ImageDestroy {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, ImageDestroy>;

// A window gone or a rectangle off the screen is an answer ("nothing to read"), not a reason for
// Xlib to end the test program.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The rectangle of the root window at (x, y), clipped to the screen; null when nothing is left.
ImageHandle root_image(Display* display, int x, int y, int width, int height)
{
    XSetErrorHandler(ignore_error);
    const int screen = DefaultScreen(display);
    // The far edges are taken before x and y are raised to 0, so a negative origin shrinks the
    // rectangle: x = -10 with width 50 gives 0 to 40, not 0 to 50.
    const int right = std::min(x + width, DisplayWidth(display, screen));
    const int bottom = std::min(y + height, DisplayHeight(display, screen));
    x = std::max(x, 0);
    y = std::max(y, 0);
    if (right <= x || bottom <= y)
        return nullptr;
    return ImageHandle(XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(right - x),
                                 static_cast<unsigned>(bottom - y), AllPlanes, ZPixmap));
}

}  // namespace

std::uint64_t screen_digest()
{
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display)
        return 0;
    const int screen = DefaultScreen(display.get());
    ImageHandle image = root_image(display.get(), 0, 0, DisplayWidth(display.get(), screen), DisplayHeight(display.get(), screen));
    if (!image)
        return 0;
    // FNV-1a over the rows' bytes; a row's padding is never written, so it is left out.
    std::uint64_t digest = 1469598103934665603ull;
    // With 32 bits per pixel, a width of 100 gives 400 bytes to hash, while rows are stepped by
    // `bytes_per_line`, which may be larger.
    const int row_bytes = image->width * image->bits_per_pixel / 8;
    for (int row = 0; row < image->height; ++row) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(image->data) + static_cast<long>(row) * image->bytes_per_line;
        for (int i = 0; i < row_bytes; ++i)
            digest = (digest ^ bytes[i]) * 1099511628211ull;
    }
    // 0 is kept for a screen that cannot be read, so a digest that comes out as 0 is returned as
    // 1.
    return digest == 0 ? 1 : digest;
}

long window_pixels(const std::string& window, int x, int y, int width, int height, const std::string& colour)
{
    if (colour.size() != 7 || colour[0] != '#')
        return -1;
    const unsigned long wanted = std::strtoul(colour.c_str() + 1, nullptr, 16);
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display)
        return -1;
    // Set before the translation below, since a window id that no longer exists raises an X error
    // there, ahead of the helper that sets it again.
    XSetErrorHandler(ignore_error);
    int left = 0;
    int top = 0;
    Window child = None;
    // Turns window coordinates into root ones: for a window at (100, 50), the point (10, 20)
    // becomes (110, 70).
    if (!XTranslateCoordinates(display.get(), static_cast<Window>(std::strtoul(window.c_str(), nullptr, 10)),
                               DefaultRootWindow(display.get()), x, y, &left, &top, &child))
        return -1;
    ImageHandle image = root_image(display.get(), left, top, width, height);
    if (!image)
        return 0;
    long count = 0;
    for (int row = 0; row < image->height; ++row) {
        for (int column = 0; column < image->width; ++column) {
            // The checks' screens are 24-bit TrueColor: a pixel is 0xRRGGBB.
            if ((XGetPixel(image.get(), column, row) & 0xffffff) == wanted)
                ++count;
        }
    }
    return count;
}

}  // namespace kavra::test
