// The global shortcut as an X11 passive key grab on the root window.
//
// The grab is asked for once per state of the lock keys (NumLock, CapsLock), because the X
// server matches a grab's modifiers exactly and a lit NumLock is a modifier like any other. The
// keys reach us as core key events on the root window, which GDK hands to a filter before it
// translates anything.
//
// When a passive grab activates, the X server moves the keyboard focus to the grab window for
// as long as the key is down, and tells the focused window so (a focus-out of mode "grab").
// GTK takes that for losing focus, so a window that hides when it loses focus would hide on
// every press of the shortcut. A global shortcut must not look like a focus change, so those
// focus-outs of our own grab are kept from GDK.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11_shortcuts.hpp"

namespace kavra::platform {

namespace {

constexpr const char* no_display_text = "нет дисплея X11";
constexpr const char* taken_text = "сочетание уже перехвачено другим клиентом X11";

// The modifier bits a shortcut can be made of; buttons and keyboard groups are never part of it.
constexpr unsigned modifier_bits = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

std::string lower_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The modifier bit that `keysym`'s key sets in this server's modifier mapping, or 0 when no
// modifier carries it.
unsigned modifier_mask_of(Display* display, KeySym keysym)
{
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0)
        return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return 0;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == keycode) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// While a grab is asked for, X errors come here: a refused grab is the answer we wait for,
// and anything else goes on to the handler that was there before (GDK's).
struct GrabTrap {
    Display* display = nullptr;
    XErrorHandler previous = nullptr;
    bool refused = false;
    bool failed = false;
};
GrabTrap* active_trap = nullptr;

int on_grab_error(Display* display, XErrorEvent* event)
{
    if (active_trap && display == active_trap->display && event->request_code == X_GrabKey) {
        if (event->error_code == BadAccess)
            active_trap->refused = true;
        else
            active_trap->failed = true;
        return 0;
    }
    if (active_trap && active_trap->previous)
        return active_trap->previous(display, event);
    return 0;
}

struct Combo {
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    bool operator==(const Combo&) const = default;
};

class X11Shortcuts final : public ShortcutRegistrar {
public:
    // `owned`: the display was opened for this registrar and closes with it.
    X11Shortcuts(GdkDisplay* display, bool owned)
        : display_(display)
        , owned_(owned)
    {
        if (!display_ || !GDK_IS_X11_DISPLAY(display_))
            return;
        xdisplay_ = gdk_x11_display_get_xdisplay(display_);
        root_window_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
        root_ = gdk_x11_window_get_xid(root_window_);
        // A held key then repeats as presses alone, without a release before each, so a
        // press that finds the key already down is a repeat.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(xdisplay_, True, &detectable);
        int first_event = 0, first_error = 0;
        if (!XQueryExtension(xdisplay_, "XInputExtension", &input_opcode_, &first_event, &first_error))
            input_opcode_ = -1;
        gdk_window_add_filter(root_window_, &X11Shortcuts::on_event, this);
        gdk_window_add_filter(nullptr, &X11Shortcuts::on_focus_event, this);
    }

    ~X11Shortcuts() override
    {
        if (xdisplay_) {
            gdk_window_remove_filter(nullptr, &X11Shortcuts::on_focus_event, this);
            gdk_window_remove_filter(root_window_, &X11Shortcuts::on_event, this);
            for (const auto& shortcut : shortcuts_)
                ungrab(shortcut);
            XSync(xdisplay_, False);
        }
        if (owned_ && display_)
            gdk_display_close(display_);
    }

    X11Shortcuts(const X11Shortcuts&) = delete;
    X11Shortcuts& operator=(const X11Shortcuts&) = delete;

    Result<void> register_shortcut(const std::string& accelerator,
                                   std::function<void(ShortcutState state)> on_key) override
    {
        if (!xdisplay_)
            return Error(ErrorCode::unavailable, no_display_text);
        auto combo = parse(accelerator);
        if (!combo)
            return std::move(combo).error();
        // The grab is already ours: a second grab would change nothing at the server, and the
        // newest handler is the one that answers.
        if (auto* known = find(*combo)) {
            known->on_key = std::move(on_key);
            return {};
        }
        Shortcut shortcut{*combo, {}, false, std::move(on_key)};
        if (auto grabbed = grab(shortcut); !grabbed)
            return grabbed;
        shortcuts_.push_back(std::move(shortcut));
        return {};
    }

    Result<void> unregister_shortcut(const std::string& accelerator) override
    {
        if (!xdisplay_)
            return {};
        auto combo = parse(accelerator);
        if (!combo)
            return {};
        auto at = std::find_if(shortcuts_.begin(), shortcuts_.end(),
                               [&](const Shortcut& shortcut) { return shortcut.combo == *combo; });
        if (at == shortcuts_.end())
            return {};
        ungrab(*at);
        shortcuts_.erase(at);
        // Processed before we answer, so a client that grabs next finds the keys free.
        XSync(xdisplay_, False);
        return {};
    }

private:
    struct Shortcut {
        Combo combo;
        std::vector<unsigned> grabbed;  // the modifier sets the server granted
        bool down = false;
        std::function<void(ShortcutState)> on_key;
    };

    // "Alt+Space": modifiers (Alt, Ctrl, Shift, Super) and a key name last, joined by "+".
    Result<Combo> parse(const std::string& accelerator) const
    {
        std::vector<std::string> parts;
        std::string::size_type start = 0;
        while (true) {
            auto plus = accelerator.find('+', start);
            parts.push_back(accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
            if (plus == std::string::npos)
                break;
            start = plus + 1;
        }
        Error unreadable(ErrorCode::invalid_argument, "не удалось разобрать сочетание клавиш «" + accelerator + "»");
        if (parts.back().empty())
            return unreadable;
        Combo combo;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            std::string name = lower_ascii(parts[i]);
            if (name == "alt")
                combo.modifiers |= mask_or(XK_Alt_L, Mod1Mask);
            else if (name == "ctrl" || name == "control")
                combo.modifiers |= ControlMask;
            else if (name == "shift")
                combo.modifiers |= ShiftMask;
            else if (name == "super")
                combo.modifiers |= mask_or(XK_Super_L, Mod4Mask);
            else
                return unreadable;
        }
        // Keysym names are mostly lower case ("space", "a") while labels capitalise them
        // ("Space", "A"); a name such as "F12" or "Return" is found as written.
        const std::string& key = parts.back();
        KeySym keysym = XStringToKeysym(key.c_str());
        if (keysym == NoSymbol)
            keysym = XStringToKeysym(lower_ascii(key).c_str());
        if (keysym == NoSymbol)
            return unreadable;
        combo.keycode = XKeysymToKeycode(xdisplay_, keysym);
        if (combo.keycode == 0)
            return Error(ErrorCode::invalid_argument, "клавиши «" + key + "» нет на этой клавиатуре");
        return combo;
    }

    unsigned mask_or(KeySym keysym, unsigned fallback) const
    {
        unsigned mask = modifier_mask_of(xdisplay_, keysym);
        return mask ? mask : fallback;
    }

    // The lock keys whose state must not matter: the grab is asked for with each of them.
    std::vector<unsigned> lock_variants() const
    {
        unsigned num_lock = modifier_mask_of(xdisplay_, XK_Num_Lock);
        std::vector<unsigned> variants{0, LockMask};
        if (num_lock && num_lock != LockMask) {
            variants.push_back(num_lock);
            variants.push_back(num_lock | LockMask);
        }
        return variants;
    }

    // Asks for every lock variant; when the server refuses one, the ones granted are given
    // back, so a failed registration holds nothing.
    Result<void> grab(Shortcut& shortcut)
    {
        // Errors of requests sent earlier reach the handler that expects them, not ours.
        XSync(xdisplay_, False);
        GrabTrap trap;
        trap.display = xdisplay_;
        trap.previous = XSetErrorHandler(on_grab_error);
        active_trap = &trap;
        for (unsigned locks : lock_variants()) {
            unsigned modifiers = shortcut.combo.modifiers | locks;
            XGrabKey(xdisplay_, shortcut.combo.keycode, modifiers, root_, False, GrabModeAsync, GrabModeAsync);
            XSync(xdisplay_, False);
            if (trap.refused || trap.failed)
                break;
            shortcut.grabbed.push_back(modifiers);
        }
        active_trap = nullptr;
        XSetErrorHandler(trap.previous);
        if (!trap.refused && !trap.failed)
            return {};
        ungrab(shortcut);
        XSync(xdisplay_, False);
        if (trap.refused)
            return Error(ErrorCode::failed, taken_text);
        return Error(ErrorCode::failed, "сервер X11 не дал перехватить сочетание");
    }

    void ungrab(const Shortcut& shortcut)
    {
        for (unsigned modifiers : shortcut.grabbed)
            XUngrabKey(xdisplay_, shortcut.combo.keycode, modifiers, root_);
    }

    Shortcut* find(const Combo& combo)
    {
        for (auto& shortcut : shortcuts_) {
            if (shortcut.combo == combo)
                return &shortcut;
        }
        return nullptr;
    }

    static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<X11Shortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease)
            return GDK_FILTER_CONTINUE;
        const XKeyEvent& key = event->xkey;
        unsigned relevant = 0;  // looked up only for a key of ours: it asks the server
        for (auto& shortcut : self->shortcuts_) {
            if (key.keycode != shortcut.combo.keycode)
                continue;
            ShortcutState state = ShortcutState::pressed;
            if (event->type == KeyPress) {
                if (relevant == 0)
                    relevant = modifier_bits & ~modifier_mask_of(self->xdisplay_, XK_Num_Lock);
                if ((key.state & relevant) != shortcut.combo.modifiers)
                    continue;
                // A held key's repeats: the press was already reported.
                if (shortcut.down)
                    return GDK_FILTER_REMOVE;
                shortcut.down = true;
            } else {
                // The modifiers may be let go first, so a release matches by its key alone.
                if (!shortcut.down)
                    continue;
                shortcut.down = false;
                state = ShortcutState::released;
            }
            // A copy: the handler may unregister this very shortcut.
            auto on_key = shortcut.on_key;
            if (on_key)
                on_key(state);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // Every event of every display passes here first; GDK has already fetched the data of an
    // XInput event, through which it learns of focus changes.
    static GdkFilterReturn on_focus_event(GdkXEvent* native, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<X11Shortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (self->shortcuts_.empty() || event->xany.display != self->xdisplay_)
            return GDK_FILTER_CONTINUE;
        bool grab_focus_out = event->type == FocusOut && event->xfocus.mode == NotifyGrab;
        if (event->type == GenericEvent && event->xcookie.extension == self->input_opcode_ &&
            event->xcookie.evtype == XI_FocusOut && event->xcookie.data)
            grab_focus_out = static_cast<XIFocusOutEvent*>(event->xcookie.data)->mode == XINotifyGrab;
        if (!grab_focus_out || !self->own_press_pending())
            return GDK_FILTER_CONTINUE;
        return GDK_FILTER_REMOVE;
    }

    // Whether the press that activates a grab of ours waits in the queue. The server sends it
    // right after the focus-out the grab causes; the round trip makes sure it has been read.
    bool own_press_pending()
    {
        XSync(xdisplay_, False);
        struct Scan {
            X11Shortcuts* self;
            bool found;
        } scan{this, false};
        XEvent unused;
        // The predicate looks at every queued event and takes none, so the queue stays as it was.
        XCheckIfEvent(
            xdisplay_, &unused,
            [](Display*, XEvent* queued, XPointer pointer) -> Bool {
                auto* scan = reinterpret_cast<Scan*>(pointer);
                if (queued->type == KeyPress && queued->xkey.window == scan->self->root_) {
                    for (const auto& shortcut : scan->self->shortcuts_)
                        scan->found = scan->found || queued->xkey.keycode == shortcut.combo.keycode;
                }
                return False;
            },
            reinterpret_cast<XPointer>(&scan));
        return scan.found;
    }

    GdkDisplay* display_ = nullptr;
    bool owned_ = false;
    int input_opcode_ = -1;
    Display* xdisplay_ = nullptr;
    GdkWindow* root_window_ = nullptr;
    Window root_ = 0;
    std::vector<Shortcut> shortcuts_;
};

}  // namespace

std::unique_ptr<ShortcutRegistrar> make_shortcut_registrar()
{
    return std::make_unique<X11Shortcuts>(gdk_display_get_default(), false);
}

std::unique_ptr<ShortcutRegistrar> make_shortcut_registrar_on_display(const std::string& display_name)
{
    GdkDisplay* display = display_name.empty() ? nullptr : gdk_display_open(display_name.c_str());
    return std::make_unique<X11Shortcuts>(display, true);
}

}  // namespace kavra::platform
