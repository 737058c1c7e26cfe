#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop_input.hpp"

namespace kavra::platform {

namespace {

const char* const no_display_text = "нет дисплея X11";
const char* const no_xtest_text = "сервер X11 без расширения XTEST";
const char* const nul_in_text = "в тексте символ NUL";
const char* const no_screen_size_text = "не удалось узнать размер экрана";
const char* const grab_failed_text = "снимок экрана не получился";
const char* const no_pointer_text = "указатель мыши не на этом экране";
const char* const no_spare_key_text = "на клавиатуре X11 нет свободной клавиши для символа";

using DesktopClock = std::chrono::steady_clock;

// A client reads a key's symbol when it handles the key, which may be long after it was sent.
// Without word from the client, it is taken to handle one key event in this time at worst.
constexpr std::chrono::microseconds client_key_read_time{100};
// Reading a changed keyboard mapping costs the client a round trip of its own.
constexpr std::chrono::microseconds client_mapping_read_time{1000};
// How long a ping's answer is awaited before the client is taken not to answer them.
constexpr std::chrono::milliseconds ping_answer_bound{2000};

// X errors of our own connections are counted against the connection; everything else goes on
// to the handler that was there before (GDK's in the program). Xlib's error handler is one per
// process, so ours stays installed and only looks at the connections it knows.
std::mutex desktop_errors_mutex;
std::map<Display*, unsigned>& desktop_error_counts()
{
    static std::map<Display*, unsigned> counts;
    return counts;
}
XErrorHandler desktop_previous_handler = nullptr;

int on_desktop_error(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard held(desktop_errors_mutex);
        auto& counts = desktop_error_counts();
        if (auto found = counts.find(display); found != counts.end()) {
            ++found->second;
            return 0;
        }
    }
    return desktop_previous_handler ? desktop_previous_handler(display, event) : 0;
}

void install_desktop_error_handler()
{
    static std::once_flag once;
    std::call_once(once, [] { desktop_previous_handler = XSetErrorHandler(on_desktop_error); });
}

// One connection to the display named by DISPLAY, closed with the object.
class XConnection {
public:
    static std::unique_ptr<XConnection> open()
    {
        install_desktop_error_handler();
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return nullptr;
        {
            std::lock_guard held(desktop_errors_mutex);
            desktop_error_counts()[display] = 0;
        }
        return std::unique_ptr<XConnection>(new XConnection(display));
    }
    ~XConnection()
    {
        XCloseDisplay(display_);
        std::lock_guard held(desktop_errors_mutex);
        desktop_error_counts().erase(display_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    bool has_xtest() const
    {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        return XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
    }

    // Errors that arrived since the last call, after every request sent so far was answered.
    unsigned take_errors()
    {
        XSync(display_, False);
        std::lock_guard held(desktop_errors_mutex);
        return std::exchange(desktop_error_counts()[display_], 0);
    }

private:
    explicit XConnection(Display* display) : display_(display) {}
    Display* display_;
};

ScreenRect read_primary_screen(XConnection& connection)
{
    Display* display = connection.get();
    const int screen = DefaultScreen(display);
    const ScreenSize root{static_cast<std::uint32_t>(std::max(DisplayWidth(display, screen), 0)),
                          static_cast<std::uint32_t>(std::max(DisplayHeight(display, screen), 0))};
    std::vector<OutputRect> outputs;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
        if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection.root())) {
            const RROutput primary = XRRGetOutputPrimary(display, connection.root());
            for (int i = 0; i < resources->noutput; ++i) {
                XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
                if (!output)
                    continue;
                if (output->connection == RR_Connected && output->crtc != 0) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                        outputs.push_back(OutputRect{crtc->x, crtc->y, crtc->width, crtc->height,
                                                     resources->outputs[i] == primary});
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                XRRFreeOutputInfo(output);
            }
            XRRFreeScreenResources(resources);
        }
        connection.take_errors();
    }
    return primary_screen(outputs, root);
}

KeySym key_name_sym(KeyName key)
{
    switch (key) {
    case KeyName::control: return XK_Control_L;
    case KeyName::alt: return XK_Alt_L;
    case KeyName::shift: return XK_Shift_L;
    case KeyName::meta: return XK_Super_L;
    case KeyName::enter: return XK_Return;
    case KeyName::tab: return XK_Tab;
    case KeyName::escape: return XK_Escape;
    case KeyName::backspace: return XK_BackSpace;
    case KeyName::delete_key: return XK_Delete;
    case KeyName::space: return XK_space;
    case KeyName::caps_lock: return XK_Caps_Lock;
    case KeyName::home: return XK_Home;
    case KeyName::end: return XK_End;
    case KeyName::page_up: return XK_Prior;
    case KeyName::page_down: return XK_Next;
    case KeyName::up: return XK_Up;
    case KeyName::down: return XK_Down;
    case KeyName::left: return XK_Left;
    case KeyName::right: return XK_Right;
    default: break;
    }
    return XK_F1 + (static_cast<int>(key) - static_cast<int>(KeyName::f1));
}

// The keysym of a character: Latin-1 characters are their own keysyms, the rest take the
// Unicode keysym form.
KeySym character_sym(char32_t character)
{
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
        return static_cast<KeySym>(character);
    return static_cast<KeySym>(0x01000000u | static_cast<std::uint32_t>(character));
}

unsigned button_number(PointerButton button)
{
    switch (button) {
    case PointerButton::left: return 1;
    case PointerButton::middle: return 2;
    case PointerButton::right: return 3;
    case PointerButton::wheel_up: return 4;
    case PointerButton::wheel_down: return 5;
    case PointerButton::wheel_left: return 6;
    case PointerButton::wheel_right: return 7;
    }
    return 1;
}

// The bits of one colour channel under its mask, scaled to 8 bits.
struct ChannelMask {
    unsigned long mask = 0;
    int shift = 0;
    int bits = 0;

    explicit ChannelMask(unsigned long m)
        : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m))
    {
    }
    std::uint8_t of(unsigned long pixel) const
    {
        if (bits == 0)
            return 0;
        const unsigned long value = (pixel & mask) >> shift;
        if (bits == 8)
            return static_cast<std::uint8_t>(value);
        if (bits > 8)
            return static_cast<std::uint8_t>(value >> (bits - 8));
        return static_cast<std::uint8_t>(value * 255 / ((1ul << bits) - 1));
    }
};

class X11Session final : public DesktopSession {
public:
    X11Session(std::unique_ptr<XConnection> connection, std::chrono::milliseconds keymap_hold)
        : connection_(std::move(connection)), display_(connection_->get()), keymap_hold_(keymap_hold)
    {
        rect_ = read_primary_screen(*connection_);
        // An earlier session's last changes of the mapping may still be ahead of the client:
        // they count as one event sent, so the first change here waits for them too.
        note_event_sent(client_mapping_read_time);
    }

    // Whatever happened, nothing stays pressed and no spare key code stays mapped.
    ~X11Session() override
    {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            if (it->is_button)
                XTestFakeButtonEvent(display_, it->code, False, CurrentTime);
            else
                XTestFakeKeyEvent(display_, it->code, False, CurrentTime);
        }
        XSync(display_, False);
        restore_spare_keys();
    }

    ScreenSize screen() const override { return ScreenSize{rect_.width, rect_.height}; }

    Result<ScreenImage> capture() override
    {
        if (rect_.width == 0 || rect_.height == 0)
            return Error(no_screen_size_text);
        Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
        if (!visual || visual->c_class != TrueColor)
            return Error(ErrorCode::failed, grab_failed_text, "the default visual is not TrueColor");
        if (auto shared = capture_shared(visual))
            return *shared;
        connection_->take_errors();
        XImage* image = XGetImage(display_, connection_->root(), rect_.x, rect_.y, rect_.width, rect_.height,
                                  AllPlanes, ZPixmap);
        if (!image || connection_->take_errors() > 0) {
            if (image)
                XDestroyImage(image);
            return Error(grab_failed_text);
        }
        ScreenImage shot = to_rgba(image, visual);
        XDestroyImage(image);
        return shot;
    }

    Result<ScreenPos> pointer() override
    {
        Window root_back = 0, child = 0;
        int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display_, connection_->root(), &root_back, &child, &root_x, &root_y, &window_x, &window_y,
                           &mask))
            return Error(no_pointer_text);
        return ScreenPos{root_x - rect_.x, root_y - rect_.y};
    }

    Result<void> move_pointer(ScreenPos to) override
    {
        const ScreenPos root = to_root(rect_, to);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), root.x, root.y, CurrentTime);
        XFlush(display_);
        return {};
    }

    Result<void> button(PointerButton which, bool down) override
    {
        const unsigned number = button_number(which);
        send(Held{true, number}, down);
        return {};
    }

    Result<void> key(KeyName which, bool down) override
    {
        auto code = keycode_of(key_name_sym(which));
        if (!code)
            return code.error();
        send(Held{false, *code}, down);
        return {};
    }

    Result<void> latin_key(char upper_letter_or_digit, bool down) override
    {
        const char c = upper_letter_or_digit;
        const KeySym sym = (c >= 'A' && c <= 'Z') ? XK_a + (c - 'A') : XK_0 + (c - '0');
        auto code = keycode_of(sym);
        if (!code)
            return code.error();
        send(Held{false, *code}, down);
        return {};
    }

    Result<void> character(char32_t value) override
    {
        if (value == 0)
            return Error(nul_in_text);
        auto index = spare_key_for(character_sym(value));
        if (!index)
            return index.error();
        Spare& spare = spares_[*index];
        send(Held{false, spare.code}, true);
        send(Held{false, spare.code}, false);
        note_spare_use(spare);
        return {};
    }

    Result<void> type_line(std::u32string_view text) override
    {
        if (text.find(U'\0') != std::u32string_view::npos)
            return Error(nul_in_text);
        for (std::size_t at = 0; at < text.size(); ++at) {
            const char32_t value = text[at];
            if (value == U'\t') {
                if (auto pressed = key(KeyName::tab, true); !pressed)
                    return pressed;
                if (auto released = key(KeyName::tab, false); !released)
                    return released;
                continue;
            }
            // A character on the first level of the active layout is typed with its own key,
            // as the user would; the rest go through spare codes.
            if (auto plain = typed_plain(value)) {
                send(Held{false, *plain}, true);
                send(Held{false, *plain}, false);
                continue;
            }
            // Each change of the mapping waits for the window to catch up, so a character that
            // no spare code carries yet brings the next ones with it into one change.
            if (!spare_of_sym_.contains(character_sym(value))) {
                if (auto mapped = map_spare_keys(upcoming_spare_syms(text.substr(at))); !mapped)
                    return mapped;
            }
            if (auto typed = character(value); !typed)
                return typed;
        }
        return {};
    }

private:
    // The screen through a shared-memory segment, which spares copying the picture through the
    // socket; none when the server has no MIT-SHM or cannot reach our memory (a remote
    // display), and the caller falls back to a plain XGetImage.
    std::optional<ScreenImage> capture_shared(Visual* visual)
    {
        if (!XShmQueryExtension(display_))
            return std::nullopt;
        XShmSegmentInfo segment{};
        segment.shmid = -1;
        XImage* image = XShmCreateImage(display_, visual, static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))),
                                        ZPixmap, nullptr, &segment, rect_.width, rect_.height);
        if (!image)
            return std::nullopt;
        std::optional<ScreenImage> shot;
        segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                               IPC_CREAT | 0600);
        if (segment.shmid >= 0) {
            void* address = shmat(segment.shmid, nullptr, 0);
            // Marked for removal at once: the segment goes when the last side detaches, even if
            // this process dies first.
            shmctl(segment.shmid, IPC_RMID, nullptr);
            if (address != reinterpret_cast<void*>(-1)) {
                segment.shmaddr = image->data = static_cast<char*>(address);
                segment.readOnly = False;
                connection_->take_errors();
                if (XShmAttach(display_, &segment) && connection_->take_errors() == 0) {
                    if (XShmGetImage(display_, connection_->root(), image, rect_.x, rect_.y, AllPlanes)
                        && connection_->take_errors() == 0)
                        shot = to_rgba(image, visual);
                    XShmDetach(display_, &segment);
                    XSync(display_, False);
                }
                shmdt(address);
            }
        }
        // The shared image's own destroy frees the structure only, never the segment.
        image->data = nullptr;
        XDestroyImage(image);
        return shot;
    }

    ScreenImage to_rgba(XImage* image, Visual* visual) const
    {
        ScreenImage shot;
        shot.width = rect_.width;
        shot.height = rect_.height;
        shot.rgba.resize(static_cast<std::size_t>(shot.width) * shot.height * 4);
        const ChannelMask red(image->red_mask ? image->red_mask : visual->red_mask);
        const ChannelMask green(image->green_mask ? image->green_mask : visual->green_mask);
        const ChannelMask blue(image->blue_mask ? image->blue_mask : visual->blue_mask);
        // The common case, 32 bits a pixel in this machine's byte order, reads words directly;
        // any other layout goes through Xlib's own pixel reader.
        const bool direct = image->bits_per_pixel == 32
                            && image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
        std::uint8_t* out = shot.rgba.data();
        if (direct && red.bits == 8 && green.bits == 8 && blue.bits == 8) {
            // Eight bits a channel, as on every 24-bit display: plain shifts, no scaling.
            for (std::uint32_t y = 0; y < shot.height; ++y) {
                const char* row = image->data + static_cast<std::size_t>(y) * image->bytes_per_line;
                for (std::uint32_t x = 0; x < shot.width; ++x, out += 4) {
                    std::uint32_t word = 0;
                    std::memcpy(&word, row + static_cast<std::size_t>(x) * 4, 4);
                    out[0] = static_cast<std::uint8_t>(word >> red.shift);
                    out[1] = static_cast<std::uint8_t>(word >> green.shift);
                    out[2] = static_cast<std::uint8_t>(word >> blue.shift);
                    out[3] = 255;
                }
            }
            return shot;
        }
        for (std::uint32_t y = 0; y < shot.height; ++y) {
            const char* row = image->data + static_cast<std::size_t>(y) * image->bytes_per_line;
            for (std::uint32_t x = 0; x < shot.width; ++x) {
                unsigned long pixel = 0;
                if (direct) {
                    std::uint32_t word = 0;
                    std::memcpy(&word, row + static_cast<std::size_t>(x) * 4, 4);
                    pixel = word;
                } else {
                    pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                }
                *out++ = red.of(pixel);
                *out++ = green.of(pixel);
                *out++ = blue.of(pixel);
                *out++ = 255;
            }
        }
        return shot;
    }

    struct Spare;

    struct Held {
        bool is_button = false;
        unsigned code = 0;
        bool operator==(const Held&) const = default;
    };

    void send(Held what, bool down)
    {
        if (down)
            held_.push_back(what);
        if (what.is_button)
            XTestFakeButtonEvent(display_, what.code, down ? True : False, CurrentTime);
        else
            XTestFakeKeyEvent(display_, what.code, down ? True : False, CurrentTime);
        note_event_sent(client_key_read_time);
        XFlush(display_);
        if (!down)
            if (auto found = std::find(held_.rbegin(), held_.rend(), what); found != held_.rend())
                held_.erase(std::next(found).base());
    }

    // A key code that carries the keysym on any level or group; else a spare one mapped to it.
    Result<unsigned> keycode_of(KeySym sym)
    {
        if (KeyCode code = XKeysymToKeycode(display_, sym); code != 0)
            return static_cast<unsigned>(code);
        auto index = spare_key_for(sym);
        if (!index)
            return index.error();
        // Taken as used now: the press that follows is what the client must read first.
        note_spare_use(spares_[*index]);
        return static_cast<unsigned>(spares_[*index].code);
    }

    // The key whose first level in the active layout group is the keysym, while no modifier
    // but Num Lock is in effect (Shift or Caps Lock would change what it types).
    std::optional<KeyCode> plain_key_for(KeySym sym)
    {
        if (!plain_read_)
            read_plain_keys();
        if (auto found = plain_keys_.find(sym); found != plain_keys_.end())
            return found->second;
        return std::nullopt;
    }

    void read_plain_keys()
    {
        plain_read_ = true;
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || (state.mods & ~Mod2Mask) != 0)
            return;
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        for (int code = min_code; code <= max_code; ++code) {
            const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), state.group, 0);
            if (sym != NoSymbol)
                plain_keys_.emplace(sym, static_cast<KeyCode>(code));
        }
    }

    // Other characters go through key codes that carry no symbol at all: each gets the
    // character's keysym on both levels, so Shift or Caps Lock cannot change it. Codes keep their
    // character while the session lasts; when all are taken, the one pressed longest ago changes
    // its character. All go back to no symbol at the end. Gives the index of the spare.
    //
    // A client reads a key's symbol when it handles the key, from the mapping as it stands then,
    // and it may be far behind; and Xlib, reading a changed mapping, drops the note of a change
    // that arrives meanwhile, so that key stays without its symbol for the client. So the mapping
    // changes only while the client has nothing of ours left to handle (`until_client_read`).
    Result<std::size_t> spare_key_for(KeySym sym)
    {
        if (auto found = spare_of_sym_.find(sym); found != spare_of_sym_.end())
            return found->second;
        if (auto mapped = map_spare_keys({sym}); !mapped)
            return mapped.error();
        return spare_of_sym_.at(sym);
    }

    // The keysym a character of a typed line is sent with on its own key, when the active layout
    // has one and no key of ours is held (a held modifier would change what the key types).
    std::optional<KeyCode> typed_plain(char32_t value)
    {
        if (value == U'\t' || !held_.empty())
            return std::nullopt;
        return plain_key_for(character_sym(value));
    }

    // The distinct keysyms the start of `text` needs on spare codes, in order, up to as many as
    // there are spare codes.
    std::vector<KeySym> upcoming_spare_syms(std::u32string_view text)
    {
        if (!spares_read_)
            read_spare_keys();
        std::vector<KeySym> syms;
        for (char32_t value : text) {
            if (syms.size() >= spares_.size())
                break;
            if (value == U'\t' || typed_plain(value))
                continue;
            const KeySym sym = character_sym(value);
            if (std::find(syms.begin(), syms.end(), sym) == syms.end())
                syms.push_back(sym);
        }
        return syms;
    }

    // Puts every keysym of `syms` (distinct, no more of them than spare codes) on a spare code in
    // one change of the mapping, after one wait for the client: a code already carrying one of
    // them keeps it, and the others go to codes that carry nothing, then to those pressed
    // longest ago.
    Result<void> map_spare_keys(const std::vector<KeySym>& syms)
    {
        if (!spares_read_)
            read_spare_keys();
        if (spares_.empty())
            return Error(no_spare_key_text);
        std::vector<KeySym> missing;
        for (KeySym sym : syms)
            if (!spare_of_sym_.contains(sym))
                missing.push_back(sym);
        if (missing.empty())
            return {};
        if (!mapped_any_)
            find_ping_target();
        std::vector<std::size_t> free;
        for (std::size_t i = 0; i < spares_.size(); ++i)
            if (spares_[i].sym == NoSymbol || std::find(syms.begin(), syms.end(), spares_[i].sym) == syms.end())
                free.push_back(i);
        std::stable_sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
            const bool a_taken = spares_[a].sym != NoSymbol;
            const bool b_taken = spares_[b].sym != NoSymbol;
            if (a_taken != b_taken)
                return !a_taken;
            return a_taken && spares_[a].last_event < spares_[b].last_event;
        });
        missing.resize(std::min(missing.size(), free.size()));
        until_client_read();
        for (std::size_t k = 0; k < missing.size(); ++k) {
            Spare& spare = spares_[free[k]];
            if (spare.sym != NoSymbol)
                spare_of_sym_.erase(spare.sym);
            KeySym both[2] = {missing[k], missing[k]};
            XChangeKeyboardMapping(display_, spare.code, 2, both, 1);
            spare.sym = missing[k];
            spare_of_sym_[missing[k]] = free[k];
        }
        XSync(display_, False);
        note_event_sent(client_mapping_read_time);
        mapped_any_ = true;
        return {};
    }

    // Counts one event sent to the client and what it costs the client to handle it.
    void note_event_sent(std::chrono::microseconds cost)
    {
        ++events_sent_;
        client_done_ = std::max(client_done_, DesktopClock::now()) + cost;
    }

    void note_spare_use(Spare& spare) { spare.last_event = events_sent_; }

    // Waits until the focused client has handled every event this session sent: when it answers
    // pings, until it answers one sent after them (at most a bound, past which it is taken not
    // to answer), else until a slow client would have handled them, and the hold after that.
    void until_client_read()
    {
        if (events_sent_ <= events_acknowledged_)
            return;
        if (pinging_) {
            if (events_pinged_ < events_sent_)
                ping_client();
            if (await_pong(pings_sent_))
                return;
            pinging_ = false;
        }
        std::this_thread::sleep_until(client_done_ + keymap_hold_);
    }

    // The window that answers `_NET_WM_PING` for the focused one: the focused window or the
    // nearest of its ancestors that lists the protocol. None leaves the session on timing.
    void find_ping_target()
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        net_wm_ping_ = XInternAtom(display_, "_NET_WM_PING", False);
        const Window root = connection_->root();
        for (Window window = focus; window != None && window != PointerRoot && window != root;) {
            Atom* protocols = nullptr;
            int count = 0;
            if (XGetWMProtocols(display_, window, &protocols, &count)) {
                const bool pings = std::find(protocols, protocols + count, net_wm_ping_) != protocols + count;
                XFree(protocols);
                if (pings) {
                    ping_target_ = window;
                    break;
                }
            }
            Window parent_root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int child_count = 0;
            if (!XQueryTree(display_, window, &parent_root, &parent, &children, &child_count))
                break;
            if (children)
                XFree(children);
            window = parent;
        }
        if (connection_->take_errors() > 0 || ping_target_ == None)
            return;
        // The answer comes back to the root window, to whoever listens for its children's changes.
        XSelectInput(display_, root, SubstructureNotifyMask);
        pinging_ = connection_->take_errors() == 0;
    }

    // Asks the client to answer once it has handled everything sent so far; the ping's number
    // rides in its time stamp, which the client sends back unchanged.
    void ping_client()
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = ping_target_;
        event.xclient.message_type = wm_protocols_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
        event.xclient.data.l[1] = static_cast<long>(++pings_sent_);
        event.xclient.data.l[2] = static_cast<long>(ping_target_);
        XSendEvent(display_, ping_target_, False, NoEventMask, &event);
        XFlush(display_);
        events_pinged_ = events_sent_;
        ping_events_[pings_sent_] = events_sent_;
    }

    // Reads the answers that came; true once ping `number` (or a later one) is answered, false
    // when none came within the bound.
    bool await_pong(std::uint64_t number)
    {
        const auto deadline = DesktopClock::now() + ping_answer_bound;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != ClientMessage || event.xclient.message_type != wm_protocols_
                    || static_cast<Atom>(event.xclient.data.l[0]) != net_wm_ping_
                    || static_cast<Window>(event.xclient.data.l[2]) != ping_target_)
                    continue;
                const auto answered = static_cast<std::uint64_t>(event.xclient.data.l[1]);
                if (answered <= pings_answered_ || answered > pings_sent_)
                    continue;
                pings_answered_ = answered;
                // Earlier pings are answered by this one too.
                const auto found = ping_events_.find(answered);
                events_acknowledged_ = std::max(events_acknowledged_, found->second);
                ping_events_.erase(ping_events_.begin(), std::next(found));
            }
            if (pings_answered_ >= number)
                return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DesktopClock::now());
            if (left.count() <= 0)
                return false;
            pollfd readable{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
    }

    void read_spare_keys()
    {
        spares_read_ = true;
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        int per_code = 0;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        if (!map)
            return;
        for (int code = min_code; code <= max_code; ++code) {
            const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
            if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; }))
                spares_.push_back(Spare{static_cast<KeyCode>(code), NoSymbol, {}});
        }
        XFree(map);
        // Codes at the top of the range are the least likely to be on a real keyboard.
        std::reverse(spares_.begin(), spares_.end());
    }

    void restore_spare_keys()
    {
        if (!mapped_any_)
            return;
        // The focused client looks a key's symbol up when it reads the event, which may be
        // long after the press was sent.
        until_client_read();
        for (Spare& spare : spares_) {
            if (spare.sym == NoSymbol)
                continue;
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display_, spare.code, 2, none, 1);
            spare.sym = NoSymbol;
        }
        XSync(display_, False);
    }

    struct Spare {
        KeyCode code = 0;
        KeySym sym = NoSymbol;
        // The count of events sent when it was last pressed.
        std::uint64_t last_event = 0;
    };

    std::unique_ptr<XConnection> connection_;
    Display* display_;
    std::chrono::milliseconds keymap_hold_;
    ScreenRect rect_;
    std::vector<Held> held_;
    std::vector<Spare> spares_;
    std::map<KeySym, std::size_t> spare_of_sym_;
    bool spares_read_ = false;
    std::map<KeySym, KeyCode> plain_keys_;
    bool plain_read_ = false;
    bool mapped_any_ = false;
    // Events sent to the client (keys, buttons, mapping changes) and when a slow client would
    // have handled them all.
    std::uint64_t events_sent_ = 0;
    DesktopClock::time_point client_done_;
    // Pings of the focused client: its window, the pings sent and answered, the events sent
    // before each unanswered ping, and the events the client has said it handled.
    bool pinging_ = false;
    Window ping_target_ = None;
    Atom wm_protocols_ = None;
    Atom net_wm_ping_ = None;
    std::uint64_t pings_sent_ = 0;
    std::uint64_t pings_answered_ = 0;
    std::uint64_t events_pinged_ = 0;
    std::uint64_t events_acknowledged_ = 0;
    std::map<std::uint64_t, std::uint64_t> ping_events_;
};

bool wayland_session()
{
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::string_view(type) == "wayland")
        return true;
    return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

class X11Desktop final : public DesktopBackend {
public:
    explicit X11Desktop(std::chrono::milliseconds keymap_hold) : keymap_hold_(keymap_hold) {}

    bool supported() override
    {
        if (wayland_session())
            return false;
        auto connection = XConnection::open();
        return connection && connection->has_xtest();
    }

    Result<std::unique_ptr<DesktopSession>> open() override
    {
        auto connection = XConnection::open();
        if (!connection)
            return Error(no_display_text);
        if (!connection->has_xtest())
            return Error(no_xtest_text);
        return std::unique_ptr<DesktopSession>(std::make_unique<X11Session>(std::move(connection), keymap_hold_));
    }

private:
    std::chrono::milliseconds keymap_hold_;
};

}  // namespace

std::shared_ptr<DesktopBackend> make_desktop_backend(std::chrono::milliseconds keymap_hold)
{
    // Installed here, on the thread that sets the program up, rather than by the first
    // operation on a pool thread while other code swaps handlers.
    install_desktop_error_handler();
    return std::make_shared<X11Desktop>(keymap_hold);
}

}  // namespace kavra::platform
