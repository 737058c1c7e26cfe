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
#include <array>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
const char* const keymap_refused_text = "сервер X11 не принял символы на свободные клавиши";

using DesktopClock = std::chrono::steady_clock;

// A client reads a key's symbol when it handles the key, which may be long after it was sent.
// Without word from the client, it is taken to handle one key event in this time at worst.
constexpr std::chrono::microseconds client_key_read_time{100};
// Reading a changed keyboard mapping costs the client a round trip of its own.
constexpr std::chrono::microseconds client_mapping_read_time{1000};
// How long a ping's answer is awaited before the client is taken not to answer them.
constexpr std::chrono::milliseconds ping_answer_bound{2000};
// How long a new session waits for another session to let go of the shared spare codes.
constexpr std::chrono::milliseconds spare_pool_wait{1000};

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
    // The display named by DISPLAY, or the one named.
    static std::unique_ptr<XConnection> open(const char* name = nullptr)
    {
        install_desktop_error_handler();
        Display* display = XOpenDisplay(name);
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

// Characters off the layout are typed through key codes that carry no symbol. Each such code
// carries up to four characters, one in each layout group (the most XKB allows on a key), and
// the typist locks the group a character sits in before pressing its key; the group travels in
// every key event's state, so the window reads it with the event itself.
constexpr int spare_groups = 4;

struct SpareKey {
    KeyCode code = 0;
    std::array<KeySym, spare_groups> syms{};  // NoSymbol: that group is free

    bool empty() const
    {
        return std::all_of(syms.begin(), syms.end(), [](KeySym sym) { return sym == NoSymbol; });
    }
};

// The spare codes of one display and their characters, shared by the sessions of one back end.
// The characters stay between sessions: a window reads a key's symbol when it handles the key,
// from the mapping as it stands then, so a code taken back while it lags would reach it as
// nothing. They go back to no symbol once no key has used them for a while, and when the back
// end ends.
struct SparePool {
    std::string display;  // DisplayString of the server they were read from
    bool read = false;
    std::vector<SpareKey> keys;
    DesktopClock::time_point last_use;

    bool mapped() const
    {
        return std::any_of(keys.begin(), keys.end(), [](const SpareKey& key) { return !key.empty(); });
    }
};

// Writes the characters of `keys[changed]` in one change of the keyboard mapping that spans
// every spare code, then reads them back. One change over the whole span matters: Xlib, reading
// a changed mapping, drops the note of a change that arrives meanwhile, and only a note covering
// the same codes is then harmless, because the mapping it reads already holds that change.
// False when the server refused the change or holds something else afterwards.
bool write_spare_keys(XConnection& connection, const std::vector<SpareKey>& keys, const std::vector<std::size_t>& changed)
{
    if (keys.empty() || changed.empty())
        return true;
    Display* display = connection.get();
    connection.take_errors();
    XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb)
        return false;
    int first = 255, last = 0;
    for (const SpareKey& key : keys) {
        first = std::min<int>(first, key.code);
        last = std::max<int>(last, key.code);
    }
    XkbMapChangesRec changes{};
    bool built = true;
    for (std::size_t index : changed) {
        const SpareKey& key = keys[index];
        const int groups = key.empty() ? 0 : spare_groups;
        int types[spare_groups] = {XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex};
        if (XkbChangeTypesOfKey(xkb, key.code, groups, XkbAllGroupsMask, types, &changes) != Success) {
            built = false;
            break;
        }
        if (groups == 0)
            continue;
        KeySym* syms = XkbResizeKeySyms(xkb, key.code, groups);
        if (!syms) {
            built = false;
            break;
        }
        std::copy(key.syms.begin(), key.syms.end(), syms);
    }
    bool confirmed = false;
    if (built) {
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = static_cast<KeyCode>(first);
        changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
        XkbChangeMap(display, xkb, &changes);
        // The server has applied it once it answered; what it holds now is what every key
        // sent after this carries.
        confirmed = connection.take_errors() == 0;
    }
    XkbFreeKeyboard(xkb, 0, True);
    if (!confirmed)
        return false;
    XkbDescPtr back = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!back)
        return false;
    for (std::size_t index : changed) {
        const SpareKey& key = keys[index];
        const int groups = key.empty() ? 0 : spare_groups;
        if (XkbKeyNumGroups(back, key.code) != groups) {
            confirmed = false;
            break;
        }
        for (int group = 0; group < groups; ++group)
            if (XkbKeySymEntry(back, key.code, 0, group) != key.syms[static_cast<std::size_t>(group)])
                confirmed = false;
    }
    XkbFreeKeyboard(back, 0, True);
    return confirmed && connection.take_errors() == 0;
}

// Gives every spare code of the pool back its empty mapping, on the pool's own display.
void release_spare_keys(SparePool& pool, XConnection* connection)
{
    if (!pool.mapped())
        return;
    std::unique_ptr<XConnection> own;
    if (!connection) {
        own = XConnection::open(pool.display.c_str());
        connection = own.get();
    }
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < pool.keys.size(); ++i)
        if (!pool.keys[i].empty()) {
            pool.keys[i].syms.fill(NoSymbol);
            changed.push_back(i);
        }
    if (connection)
        write_spare_keys(*connection, pool.keys, changed);
}

// Owns the pool: a session holds its lock for its whole life; a thread of its own gives the
// codes back once they have been idle for `release_after`, and the keeper's end gives back
// what is left. The back end and each of its sessions share it, so a session may outlive the
// back end that opened it.
class SpareKeeper {
public:
    explicit SpareKeeper(std::chrono::milliseconds release_after) : release_after_(release_after) {}
    ~SpareKeeper()
    {
        {
            std::lock_guard held(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        std::lock_guard held(mutex_);
        release_spare_keys(pool_, nullptr);
    }
    SpareKeeper(const SpareKeeper&) = delete;
    SpareKeeper& operator=(const SpareKeeper&) = delete;

    // The pool's lock, waited for at most `wait`: a session opened while another one lives on
    // the same thread (a capture inside a longer session) must not wait for it for ever. Without
    // the lock the caller works on a pool of its own.
    std::unique_lock<std::timed_mutex> take(std::chrono::milliseconds wait)
    {
        return std::unique_lock(mutex_, wait);
    }
    SparePool& pool() { return pool_; }

    // A session is done with the pool: the lock goes, and the clock for giving the codes back
    // starts.
    void session_ended(std::unique_lock<std::timed_mutex> held)
    {
        const bool mapped = pool_.mapped();
        if (mapped && !thread_.joinable())
            thread_ = std::thread([this] { run(); });
        held.unlock();
        if (mapped)
            wake_.notify_all();
    }

private:
    void run()
    {
        std::unique_lock held(mutex_);
        while (!stopping_) {
            if (!pool_.mapped()) {
                wake_.wait(held);
                continue;
            }
            const auto due = pool_.last_use + release_after_;
            if (DesktopClock::now() >= due) {
                release_spare_keys(pool_, nullptr);
                continue;
            }
            wake_.wait_until(held, due);
        }
    }

    std::chrono::milliseconds release_after_;
    std::timed_mutex mutex_;
    std::condition_variable_any wake_;
    bool stopping_ = false;
    SparePool pool_;
    std::thread thread_;
};

class X11Session final : public DesktopSession {
public:
    X11Session(std::unique_ptr<XConnection> connection, std::chrono::milliseconds keymap_hold,
               std::shared_ptr<SpareKeeper> keeper)
        : connection_(std::move(connection)), display_(connection_->get()), keymap_hold_(keymap_hold),
          keeper_(std::move(keeper)), pool_lock_(keeper_->take(spare_pool_wait)),
          pool_(pool_lock_.owns_lock() ? keeper_->pool() : own_pool_)
    {
        rect_ = read_primary_screen(*connection_);
        // Codes mapped on another server go back there before this one's are looked at.
        const std::string name = DisplayString(display_);
        if (pool_.display != name) {
            release_spare_keys(pool_, nullptr);
            pool_ = SparePool{};
            pool_.display = name;
        }
        if (pool_.mapped())
            check_pool();
        for (std::size_t key = 0; key < pool_.keys.size(); ++key)
            for (int group = 0; group < spare_groups; ++group)
                if (KeySym sym = pool_.keys[key].syms[static_cast<std::size_t>(group)]; sym != NoSymbol)
                    slot_of_sym_[sym] = Slot{key, group};
        read_layout_group();
        // An earlier session's keys may still be ahead of the client: they count as one event
        // sent, so a code they used changes its character only once the client caught up.
        note_event_sent(client_mapping_read_time);
        prior_events_ = events_sent_;
    }

    // Whatever happened, nothing stays pressed and the layout group is the user's again. Spare
    // codes keep their characters for the pool to give back later.
    ~X11Session() override
    {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            if (it->is_button)
                XTestFakeButtonEvent(display_, it->code, False, CurrentTime);
            else
                XTestFakeKeyEvent(display_, it->code, False, CurrentTime);
        }
        lock_layout_group();
        XSync(display_, False);
        if (!pool_lock_.owns_lock()) {
            release_spare_keys(own_pool_, connection_.get());
            return;
        }
        if (spares_used_)
            pool_.last_use = DesktopClock::now();
        keeper_->session_ended(std::move(pool_lock_));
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
        auto target = key_for(key_name_sym(which));
        if (!target)
            return target.error();
        press(*target, down);
        return {};
    }

    Result<void> latin_key(char upper_letter_or_digit, bool down) override
    {
        const char c = upper_letter_or_digit;
        const KeySym sym = (c >= 'A' && c <= 'Z') ? XK_a + (c - 'A') : XK_0 + (c - '0');
        auto target = key_for(sym);
        if (!target)
            return target.error();
        press(*target, down);
        return {};
    }

    Result<void> character(char32_t value) override
    {
        if (value == 0)
            return Error(nul_in_text);
        auto slot = spare_slot_for(character_sym(value));
        if (!slot)
            return slot.error();
        tap_spare(*slot);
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
                press(KeyTarget{*plain, layout_group}, true);
                press(KeyTarget{*plain, layout_group}, false);
                continue;
            }
            // A character that no spare code carries yet brings the next ones with it into one
            // change of the mapping.
            if (!slot_of_sym_.contains(character_sym(value))) {
                if (auto mapped = map_spare_keys(upcoming_spare_syms(text.substr(at))); !mapped)
                    return mapped;
            }
            if (auto typed = character(value); !typed)
                return typed;
        }
        // Every key went out; whether the window read each with the character it was sent with
        // is known only when no code it used changed meanwhile, or the window said it caught up
        // before one did.
        if (std::exchange(unconfirmed_, false))
            return Error(std::string(typing_unconfirmed_text));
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

    // A character's place on a spare code: the code's index in the pool and the group.
    struct Slot {
        std::size_t key = 0;
        int group = 0;
        bool operator==(const Slot&) const = default;
    };

    // A key to press and the layout group it is pressed in: the user's own, or a spare code's.
    static constexpr int layout_group = -1;
    struct KeyTarget {
        unsigned code = 0;
        int group = layout_group;
    };

    void press(KeyTarget target, bool down)
    {
        if (target.group == layout_group)
            lock_layout_group();
        else
            lock_group(target.group);
        send(Held{false, target.code}, down);
    }

    void tap_spare(Slot slot)
    {
        const KeyTarget target{pool_.keys[slot.key].code, slot.group};
        press(target, true);
        press(target, false);
        note_slot_use(slot);
    }

    // Locks the group whose symbols a spare code's press should give: the effective group is
    // the base, latched and locked groups added up, and only the locked one is ours to set.
    void lock_group(int group)
    {
        const int wanted = ((group - user_base_group_) % spare_groups + spare_groups) % spare_groups;
        if (locked_group_ == wanted)
            return;
        XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(wanted));
        locked_group_ = wanted;
    }

    void lock_layout_group()
    {
        if (locked_group_ == user_locked_group_)
            return;
        XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(user_locked_group_));
        locked_group_ = user_locked_group_;
    }

    // A key code that carries the keysym on any level or group; else a spare slot mapped to it.
    Result<KeyTarget> key_for(KeySym sym)
    {
        if (KeyCode code = XKeysymToKeycode(display_, sym); code != 0)
            if (!is_spare_code(code))
                return KeyTarget{code, layout_group};
        auto slot = spare_slot_for(sym);
        if (!slot)
            return slot.error();
        // Taken as used now: the press that follows is what the client must read first.
        note_slot_use(*slot);
        return KeyTarget{pool_.keys[slot->key].code, slot->group};
    }

    bool is_spare_code(KeyCode code) const
    {
        return std::any_of(pool_.keys.begin(), pool_.keys.end(), [&](const SpareKey& key) { return key.code == code; });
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

    // Spare codes are left out: their characters are ours and change as the pool needs.
    void read_plain_keys()
    {
        plain_read_ = true;
        if (!pool_.read)
            read_spare_keys();
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || (state.mods & ~Mod2Mask) != 0)
            return;
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        for (int code = min_code; code <= max_code; ++code) {
            if (is_spare_code(static_cast<KeyCode>(code)))
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), state.group, 0);
            if (sym != NoSymbol)
                plain_keys_.emplace(sym, static_cast<KeyCode>(code));
        }
    }

    // The slot carrying the keysym, mapping it first when none does. Gives the slot.
    Result<Slot> spare_slot_for(KeySym sym)
    {
        if (auto found = slot_of_sym_.find(sym); found != slot_of_sym_.end())
            return found->second;
        if (auto mapped = map_spare_keys({sym}); !mapped)
            return mapped.error();
        return slot_of_sym_.at(sym);
    }

    // The keysym a character of a typed line is sent with on its own key, when the active layout
    // has one and no key of ours is held (a held modifier would change what the key types).
    std::optional<KeyCode> typed_plain(char32_t value)
    {
        if (value == U'\t' || !held_.empty())
            return std::nullopt;
        return plain_key_for(character_sym(value));
    }

    std::size_t slot_count() const { return pool_.keys.size() * spare_groups; }

    // The distinct keysyms the start of `text` needs on spare codes, in order, up to as many as
    // there are slots.
    std::vector<KeySym> upcoming_spare_syms(std::u32string_view text)
    {
        if (!pool_.read)
            read_spare_keys();
        std::vector<KeySym> syms;
        for (char32_t value : text) {
            if (syms.size() >= slot_count())
                break;
            if (value == U'\t' || typed_plain(value))
                continue;
            const KeySym sym = character_sym(value);
            if (std::find(syms.begin(), syms.end(), sym) == syms.end())
                syms.push_back(sym);
        }
        return syms;
    }

    // Puts every keysym of `syms` (distinct, no more of them than slots) on a slot in one change
    // of the mapping: a slot already carrying one of them keeps it; the others go to free slots
    // first, which changes nothing a key already sent stands for, then to those pressed longest
    // ago. A slot that changes its character after a key of it went out waits for the client to
    // have read that key; when a key of this session is concerned and the client cannot say so,
    // the text is not confirmed.
    Result<void> map_spare_keys(const std::vector<KeySym>& syms)
    {
        if (!pool_.read)
            read_spare_keys();
        if (pool_.keys.empty())
            return Error(no_spare_key_text);
        std::vector<KeySym> missing;
        for (KeySym sym : syms)
            if (!slot_of_sym_.contains(sym))
                missing.push_back(sym);
        if (missing.empty())
            return {};
        std::vector<Slot> open;
        for (std::size_t key = 0; key < pool_.keys.size(); ++key)
            for (int group = 0; group < spare_groups; ++group) {
                const KeySym held_sym = pool_.keys[key].syms[static_cast<std::size_t>(group)];
                if (held_sym == NoSymbol || std::find(syms.begin(), syms.end(), held_sym) == syms.end())
                    open.push_back(Slot{key, group});
            }
        // Free slots first, then those of earlier sessions, then this session's by age.
        std::stable_sort(open.begin(), open.end(), [&](const Slot& a, const Slot& b) {
            const bool a_taken = sym_of(a) != NoSymbol;
            const bool b_taken = sym_of(b) != NoSymbol;
            if (a_taken != b_taken)
                return !a_taken;
            return a_taken && slot_use(a) < slot_use(b);
        });
        missing.resize(std::min(missing.size(), open.size()));
        bool reuses_earlier = false;
        bool reuses_own = false;
        for (std::size_t k = 0; k < missing.size(); ++k) {
            if (sym_of(open[k]) == NoSymbol)
                continue;
            if (slot_use(open[k]) > prior_events_)
                reuses_own = true;
            else
                reuses_earlier = true;
        }
        if (reuses_own || reuses_earlier) {
            const bool caught_up = until_client_read();
            if (reuses_own && !caught_up)
                unconfirmed_ = true;
        }
        std::vector<std::size_t> changed;
        for (std::size_t k = 0; k < missing.size(); ++k) {
            const Slot slot = open[k];
            KeySym& sym = pool_.keys[slot.key].syms[static_cast<std::size_t>(slot.group)];
            if (sym != NoSymbol)
                slot_of_sym_.erase(sym);
            sym = missing[k];
            slot_of_sym_[missing[k]] = slot;
            if (std::find(changed.begin(), changed.end(), slot.key) == changed.end())
                changed.push_back(slot.key);
        }
        for (std::size_t key : std::exchange(stale_keys_, {}))
            if (std::find(changed.begin(), changed.end(), key) == changed.end())
                changed.push_back(key);
        spares_used_ = true;
        if (!write_spare_keys(*connection_, pool_.keys, changed)) {
            // What the server holds is unknown now: the pool forgets these codes' characters,
            // and they go back to no symbol with the rest.
            for (std::size_t key : changed)
                for (int group = 0; group < spare_groups; ++group)
                    if (KeySym sym = pool_.keys[key].syms[static_cast<std::size_t>(group)]; sym != NoSymbol)
                        slot_of_sym_.erase(sym);
            return Error(keymap_refused_text);
        }
        note_event_sent(client_mapping_read_time);
        return {};
    }

    // Another program may have changed a spare code since the last session (xdotool, for one,
    // puts its own characters on codes that carry none): a code that no longer holds what the
    // pool says loses its characters in the pool, and the next change writes it afresh.
    void check_pool()
    {
        XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb)
            return;
        for (std::size_t index = 0; index < pool_.keys.size(); ++index) {
            SpareKey& key = pool_.keys[index];
            if (key.empty())
                continue;
            bool same = XkbKeyNumGroups(xkb, key.code) == spare_groups;
            for (int group = 0; same && group < spare_groups; ++group)
                same = XkbKeySymEntry(xkb, key.code, 0, group) == key.syms[static_cast<std::size_t>(group)];
            if (!same) {
                key.syms.fill(NoSymbol);
                stale_keys_.push_back(index);
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
        connection_->take_errors();
    }

    KeySym sym_of(Slot slot) const { return pool_.keys[slot.key].syms[static_cast<std::size_t>(slot.group)]; }
    std::uint64_t slot_use(Slot slot) const
    {
        const auto found = slot_use_.find(slot.key * spare_groups + static_cast<std::size_t>(slot.group));
        return found == slot_use_.end() ? 0 : found->second;
    }
    void note_slot_use(Slot slot)
    {
        slot_use_[slot.key * spare_groups + static_cast<std::size_t>(slot.group)] = events_sent_;
    }

    // Counts one event sent to the client and what it costs the client to handle it.
    void note_event_sent(std::chrono::microseconds cost)
    {
        ++events_sent_;
        client_done_ = std::max(client_done_, DesktopClock::now()) + cost;
    }

    // Waits until the focused client has handled every event this session sent: when it answers
    // pings, until it answers one sent after them (at most a bound, past which it is taken not
    // to answer), else until a slow client would have handled them, and the hold after that.
    // True when the client said so; a client that does not answer leaves it a guess.
    bool until_client_read()
    {
        if (events_sent_ <= events_acknowledged_)
            return true;
        if (!ping_looked_up_) {
            ping_looked_up_ = true;
            find_ping_target();
        }
        if (pinging_) {
            if (events_pinged_ < events_sent_)
                ping_client();
            if (await_pong(pings_sent_))
                return true;
            pinging_ = false;
        }
        std::this_thread::sleep_until(client_done_ + keymap_hold_);
        return false;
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
        pool_.read = true;
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        int per_code = 0;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        if (!map)
            return;
        for (int code = min_code; code <= max_code; ++code) {
            const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
            if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; }))
                pool_.keys.push_back(SpareKey{static_cast<KeyCode>(code), {}});
        }
        XFree(map);
        // Codes at the top of the range are the least likely to be on a real keyboard.
        std::reverse(pool_.keys.begin(), pool_.keys.end());
    }

    // The user's layout group as it stands when the session opens, which every key of the
    // layout is pressed in.
    void read_layout_group()
    {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
            return;
        user_locked_group_ = state.locked_group;
        user_base_group_ = state.base_group + state.latched_group;
        locked_group_ = user_locked_group_;
    }

    std::unique_ptr<XConnection> connection_;
    Display* display_;
    std::chrono::milliseconds keymap_hold_;
    std::shared_ptr<SpareKeeper> keeper_;
    std::unique_lock<std::timed_mutex> pool_lock_;
    // The shared pool when its lock was had, else this session's own.
    SparePool own_pool_;
    SparePool& pool_;
    ScreenRect rect_;
    std::vector<Held> held_;
    // Where each character on a spare code sits, and the count of events sent when each slot
    // was last pressed in this session.
    std::map<KeySym, Slot> slot_of_sym_;
    std::map<std::size_t, std::uint64_t> slot_use_;
    // Events sent before this session's own: a slot last pressed no later was pressed by an
    // earlier session.
    std::uint64_t prior_events_ = 0;
    bool spares_used_ = false;
    // Codes found changed by another program, to be written afresh with the next change.
    std::vector<std::size_t> stale_keys_;
    // Set when a slot pressed in this session changed its character before the client said it
    // had read the press.
    bool unconfirmed_ = false;
    int user_locked_group_ = 0;
    int user_base_group_ = 0;
    int locked_group_ = 0;
    std::map<KeySym, KeyCode> plain_keys_;
    bool plain_read_ = false;
    bool ping_looked_up_ = false;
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
    X11Desktop(std::chrono::milliseconds keymap_hold, std::chrono::milliseconds keymap_release)
        : keymap_hold_(keymap_hold), spares_(std::make_shared<SpareKeeper>(keymap_release))
    {
    }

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
        return std::unique_ptr<DesktopSession>(
            std::make_unique<X11Session>(std::move(connection), keymap_hold_, spares_));
    }

private:
    std::chrono::milliseconds keymap_hold_;
    std::shared_ptr<SpareKeeper> spares_;
};

}  // namespace

std::shared_ptr<DesktopBackend> make_desktop_backend(std::chrono::milliseconds keymap_hold,
                                                     std::chrono::milliseconds keymap_release)
{
    // Installed here, on the thread that sets the program up, rather than by the first
    // operation on a pool thread while other code swaps handlers.
    install_desktop_error_handler();
    return std::make_shared<X11Desktop>(keymap_hold, keymap_release);
}

}  // namespace kavra::platform
