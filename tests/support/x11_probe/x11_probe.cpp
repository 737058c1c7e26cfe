// A full-screen X client for the computer-use tests: it shows four solid quadrants (red top
// left, green top right, blue bottom left, yellow bottom right) and writes every pointer
// motion, button and key event it receives as one JSON line to the file named by its only
// argument, flushed at once. The first line is {"type":"ready"} once the window is mapped and
// has the input focus. It answers `_NET_WM_PING` once it has handled the events before the ping,
// unless a later argument is `--no-ping`. With `--slow`, it takes a millisecond over each key
// press, as a terminal does that draws every character it is given, so it falls behind fast
// typing.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

std::FILE* out = nullptr;

void put_utf8(std::string& text, unsigned long value)
{
    if (value < 0x80) {
        text += static_cast<char>(value);
    } else if (value < 0x800) {
        text += static_cast<char>(0xC0 | (value >> 6));
        text += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        text += static_cast<char>(0xE0 | (value >> 12));
        text += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (value >> 18));
        text += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (value & 0x3F));
    }
}

// The character a keysym stands for: Latin-1 keysyms are their own code points, Unicode
// keysyms carry theirs; anything else (function keys, modifiers) types nothing.
std::string keysym_text(KeySym sym)
{
    std::string text;
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
        put_utf8(text, sym);
    else if ((sym & 0xff000000ul) == 0x01000000ul)
        put_utf8(text, sym & 0x00fffffful);
    return text;
}

std::string json_string(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            quoted += buffer;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

void line(const std::string& json)
{
    std::fputs(json.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

unsigned long pixel_of(Visual* visual, unsigned r, unsigned g, unsigned b)
{
    auto channel = [](unsigned long mask, unsigned value) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        int bits = 0;
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
        unsigned long scaled = bits >= 8 ? (static_cast<unsigned long>(value) << (bits - 8)) : (value >> (8 - bits));
        return scaled << shift;
    };
    return channel(visual->red_mask, r) | channel(visual->green_mask, g) | channel(visual->blue_mask, b);
}

}  // namespace

int main(int argc, char** argv)
{
    // `--no-ping` leaves the pings out, as a plain Xlib program would.
    if (argc < 2)
        return 2;
    bool answers_pings = true;
    bool slow = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-ping")
            answers_pings = false;
        else if (option == "--slow")
            slow = true;
        else
            return 2;
    }
    out = std::fopen(argv[1], "w");
    if (!out)
        return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 3;
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask | ButtonPressMask
                            | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    Visual* visual = DefaultVisual(display, screen);
    GC gc = XCreateGC(display, window, 0, nullptr);
    // It answers pings as toolkit windows do, so a sender can tell when it has caught up.
    const Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    if (answers_pings)
        XSetWMProtocols(display, window, &ping, 1);
    XMapRaised(display, window);
    bool ready = false;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
            break;
        case Expose: {
            if (event.xexpose.count != 0)
                break;
            const int half_w = width / 2, half_h = height / 2;
            const struct {
                int x, y;
                unsigned r, g, b;
            } quadrants[] = {{0, 0, 255, 0, 0}, {half_w, 0, 0, 255, 0}, {0, half_h, 0, 0, 255}, {half_w, half_h, 255, 255, 0}};
            for (const auto& q : quadrants) {
                XSetForeground(display, gc, pixel_of(visual, q.r, q.g, q.b));
                XFillRectangle(display, window, gc, q.x, q.y, static_cast<unsigned>(width - half_w),
                               static_cast<unsigned>(height - half_h));
            }
            XSync(display, False);
            if (!ready) {
                ready = true;
                line(R"({"type":"ready"})");
            }
            break;
        }
        case ClientMessage:
            if (event.xclient.message_type == wm_protocols && static_cast<Atom>(event.xclient.data.l[0]) == ping) {
                event.xclient.window = DefaultRootWindow(display);
                XSendEvent(display, event.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask,
                           &event);
                XFlush(display);
            }
            break;
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            break;
        case MotionNotify:
            line("{\"type\":\"motion\",\"x\":" + std::to_string(event.xmotion.x_root)
                 + ",\"y\":" + std::to_string(event.xmotion.y_root) + "}");
            break;
        case ButtonPress:
        case ButtonRelease:
            line(std::string("{\"type\":\"button\",\"down\":") + (event.type == ButtonPress ? "true" : "false")
                 + ",\"button\":" + std::to_string(event.xbutton.button) + ",\"x\":"
                 + std::to_string(event.xbutton.x_root) + ",\"y\":" + std::to_string(event.xbutton.y_root) + "}");
            break;
        case KeyPress:
        case KeyRelease: {
            char buffer[32];
            KeySym sym = NoSymbol;
            XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
            const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
            line(std::string("{\"type\":\"key\",\"down\":") + (event.type == KeyPress ? "true" : "false")
                 + ",\"keycode\":" + std::to_string(event.xkey.keycode)
                 + ",\"keysym\":" + json_string(name ? name : "") + ",\"text\":" + json_string(keysym_text(sym))
                 + "}");
            if (slow && event.type == KeyPress)
                ::usleep(1000);
            break;
        }
        default:
            break;
        }
    }
}
