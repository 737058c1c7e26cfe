#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/window.hpp"
#include "platform/window_focus.hpp"

// The desktop shell: the window event loop, the web view windows and the three URI schemes
// through which pages reach the program (pages, the command bridge, stored attachments).
namespace kavra::platform {

// One answer of a URI scheme. The body is `body`, or, when `stream` is set, `stream_length`
// bytes read from it off the main thread.
struct SchemeAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
    std::string body;
    std::function<Result<std::size_t>(std::span<char>)> stream;
    std::uint64_t stream_length = 0;
};

// Answers one bridge call exactly once, from any thread.
class BridgeReply {
public:
    virtual ~BridgeReply() = default;
    // Answers with JSON text, passed to the page as written.
    virtual void resolve_text(std::string json_text) = 0;
    virtual void reject(const std::string& message) = 0;
    void resolve(const Json& value) { resolve_text(dump_compact(value)); }
};

// The page load a bridge call came from: channel messages sent here reach that page, in send
// order, and are dropped once the view has loaded another page. Any thread.
class PageMessages {
public:
    virtual ~PageMessages() = default;
    // Sends one message given as JSON text, delivered as written (member order kept).
    virtual bool send_text(const std::string& channel_id, const std::string& json_text) = 0;
    bool send(const std::string& channel_id, const Json& message) { return send_text(channel_id, dump_compact(message)); }
    // Tells the page that the program holds the channel no longer: the page lets go of it, so
    // its handler and whatever that holds can be collected. Messages sent after it are dropped.
    virtual void close(const std::string& channel_id) = 0;
};

// One command call of a page that passed the bridge's checks (app origin, "main" or
// "quick" view, which shows an app page).
struct BridgeRequest {
    std::string command;
    std::string window;
    std::string body;                            // JSON arguments, or the raw bytes
    bool raw = false;                            // the body is raw bytes
    std::map<std::string, std::string> headers;  // lower-case names
    std::shared_ptr<PageMessages> page;
    std::shared_ptr<BridgeReply> reply;
};

// What the program supplies to its web views.
class WebHost {
public:
    virtual ~WebHost() = default;
    // The app scheme's answer for a request URI. Main thread.
    virtual SchemeAnswer serve_page(std::string_view uri) = 0;
    // The attachment scheme's answer; blocks on file work, so it is called off the main thread.
    virtual SchemeAnswer serve_attachment(std::string_view uri, std::optional<std::string> range) = 0;
    // A checked bridge call. Main thread.
    virtual void call(BridgeRequest request) = 0;
    // A navigation that is the main frame's, or that is not http(s) (frames get the same
    // answer for those): true lets it load; otherwise the host may hand it outside.
    virtual bool allow_main_frame(std::string_view uri) = 0;
    // A sub-frame's document about to load: false stops it before it runs.
    virtual bool allow_frame(std::string_view uri) = 0;
    // A page asked for a new window; the host opens outside or drops it.
    virtual void new_window(std::string_view uri) = 0;
    // A download a view started; true lets it go on.
    virtual bool download(std::string_view uri, std::string_view suggested_name) = 0;
    // Where a started download goes (an absolute path); `key` tells downloads apart and
    // `proposed` is the web view's proposal. Empty stops the download. Main thread.
    virtual std::string download_requested(std::uintptr_t key, std::string_view uri, std::string_view proposed)
    {
        (void)key;
        (void)uri;
        (void)proposed;
        return {};
    }
    // A download ended, once: the path written to (empty when unknown) and whether it
    // succeeded. Main thread.
    virtual void download_finished(std::uintptr_t key, std::string_view uri, std::string_view path, bool succeeded)
    {
        (void)key;
        (void)uri;
        (void)path;
        (void)succeeded;
    }
};

struct ShellSettings {
    std::filesystem::path data_dir;           // persistent web-view data (local storage)
    std::filesystem::path window_state_file;  // sizes and positions of remembered windows
    std::string user_agent;
    std::string home_dir;                     // what pages get from homeDir()
    bool developer_extras = false;
    // A JavaScript string literal whose value is the given text; messages reach pages as
    // JSON.parse(<literal>), so it must also escape what breaks a script.
    std::function<std::string(std::string_view)> js_literal;
};

// The GTK desktop shell. Construction needs a display; everything but `post` and `emit` runs
// on the main thread.
class DesktopShell : public WindowSystem {
public:
    // Runs work on the main thread, in posting order. Any thread.
    virtual void post(std::function<void()> work) = 0;
    // Broadcasts an application event to every view showing an app page, its payload given
    // as JSON text and delivered as written. Any thread.
    virtual void emit_text(std::string_view name, const std::string& payload_text) = 0;
    void emit(std::string_view name, const Json& payload) { emit_text(name, dump_compact(payload)); }
    // The same for the window with this label alone. Any thread.
    virtual void emit_text_to(std::string_view window, std::string_view name, const std::string& payload_text) = 0;
    // Starts loading the page of a window that `create` builds later with the same label and
    // page, so the page's process starts while the rest of start-up runs. Its calls wait for
    // the event loop like every other call; a preload that no `create` claims is never shown.
    virtual void preload(const WindowSpec& spec) = 0;
    // Runs the event loop until `quit`.
    virtual void run() = 0;
    virtual void quit() = 0;
    // SIGTERM and SIGINT end the event loop like a quit.
    virtual void quit_on_termination_signals() = 0;
    // Whether any of this shell's windows has focus; the answer lives as long as the caller
    // holds it and reads false once the shell is gone.
    virtual std::shared_ptr<WindowFocus> window_focus() const = 0;
};

// Opens the display and initialises GTK, on X11 whatever the session; fails without a
// display. The process environment is left as it is, so children get the user's own.
Result<void> init_display();

Result<std::shared_ptr<DesktopShell>> make_desktop_shell(std::shared_ptr<WebHost> host, ShellSettings settings);

}  // namespace kavra::platform
