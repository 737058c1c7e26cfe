/*
 * Connects the web views with the rest of the program. AppWebHost answers requests for pages and
 * attachments, decides on navigation and downloads, and turns each bridge call into an Invocation
 * for the dispatcher. The answer travels back through ReplyResponder and streamed messages through
 * PageChannels, while ViewEventSink carries application events to the shell. The host keeps plain
 * references to the app and the dispatcher, so both must outlive it, and site::Api must be
 * registered before it is built.
 */
#include "app/web_host.hpp"

#include <map>
#include <mutex>

#include "host/app.hpp"
#include "app/assets.hpp"
#include "app/attachment_scheme.hpp"
#include "app/attachment_scope.hpp"
#include "host/dispatcher.hpp"
#include "app/navigation.hpp"
#include "app/windows.hpp"
#include "core/url.hpp"
#include "platform/download_handler.hpp"
#include "platform/opener.hpp"
#include "site/api.hpp"
#include "site/site_url.hpp"

namespace kavra::app {

namespace {

// Shares ownership of the reply, so a command that finishes after call() has returned can still
// answer.
class ReplyResponder final : public host::Responder {
public:
    explicit ReplyResponder(std::shared_ptr<platform::BridgeReply> reply) : reply_(std::move(reply)) {}
    void resolve(const Json& value) override { reply_->resolve(value); }
    void resolve_text(std::string json_text) override { reply_->resolve_text(std::move(json_text)); }
    void reject(const std::string& message) override { reply_->reject(message); }

private:
    std::shared_ptr<platform::BridgeReply> reply_;
};

// Created anew for each bridge call, so the handle counts cover the channels of that call only.
// The mutex guards the counts; sending does not take it.
class PageChannels final : public host::ChannelTransport {
public:
    explicit PageChannels(std::shared_ptr<platform::PageMessages> page) : page_(std::move(page)) {}
    bool send(const std::string& id, const Json& message) override { return page_->send(id, message); }
    bool send_text(const std::string& id, const std::string& json_text) override
    {
        return page_->send_text(id, json_text);
    }
    // A command may take the same channel more than once; the page lets go of it when the last
    // handle is dropped, so a long session does not keep every finished call's handler.
    void opened(const std::string& id) override
    {
        std::lock_guard lock(mutex_);
        ++handles_[id];
    }
    void closed(const std::string& id) override
    {
        {
            std::lock_guard lock(mutex_);
            auto it = handles_.find(id);
            // An unknown id is ignored, and the count drops only when the id was found. With two
            // handles open, the first close goes from 2 to 1 and returns; the second reaches 0,
            // erases the entry and goes on to close the channel.
            if (it == handles_.end() || --it->second > 0)
                return;
            handles_.erase(it);
        }
        // Called after the lock is released, so the page's own work does not hold up other threads
        // that open or close handles.
        page_->close(id);
    }

private:
    std::shared_ptr<platform::PageMessages> page_;
    std::mutex mutex_;
    std::map<std::string, int> handles_;
};

class ViewEventSink final : public host::EventSink {
public:
    explicit ViewEventSink(std::shared_ptr<platform::DesktopShell> shell) : shell_(std::move(shell)) {}
    void emit(std::string_view name, const Json& payload) override { shell_->emit(name, payload); }
    void emit_text(std::string_view name, const std::string& payload_text) override
    {
        shell_->emit_text(name, payload_text);
    }
    void emit_to(std::string_view window, std::string_view name, const Json& payload) override
    {
        // The payload is turned into compact JSON text here because the shell is addressed by
        // window through its text call.
        shell_->emit_text_to(window, name, dump_compact(payload));
    }

private:
    std::shared_ptr<platform::DesktopShell> shell_;
};

class AppWebHost final : public platform::WebHost {
public:
    AppWebHost(host::App& app, host::Dispatcher& dispatcher) : app_(app), dispatcher_(dispatcher)
    {
        // The address is copied once and kept for the host's lifetime; navigation decisions use it
        // as it stands, page answers use the origin derived from it. An address that does not
        // parse leaves the origin empty.
        site_ = app.state<site::Api>().site();
        auto url = Url::parse(site_);
        site_origin_ = url ? site::origin_string(*url) : std::string();
    }

    platform::SchemeAnswer serve_page(std::string_view uri) override
    {
        AssetResponse response = serve_app_asset(uri, site_origin_);
        // Pages are answered whole from memory, so the stream is left empty and its length is 0.
        return platform::SchemeAnswer{response.status, std::move(response.headers), std::move(response.body), {}, 0};
    }

    platform::SchemeAnswer serve_attachment(std::string_view uri, std::optional<std::string> range) override
    {
        platform::SchemeAnswer answer;
        // Looked up on every request, so a folder set or changed after the host was built takes
        // effect at once. With no scope or no folder the request is refused before the address is
        // even looked at.
        auto scope = app_.try_state<AttachmentScope>();
        auto folder = scope ? scope->folder() : std::nullopt;
        if (!folder) {
            answer.status = 403;
            // Lets the front end's page read the refusal, which the browser engine would otherwise
            // hide from its script as a cross-origin answer.
            answer.headers = {{"Access-Control-Allow-Origin", "kavra-app://localhost"},
                              {"Content-Type", "text/plain; charset=utf-8"}};
            answer.body = "доступ запрещён";
            return answer;
        }
        // Keeps a missing Range header apart from an empty one. The view points into the `range`
        // parameter, which lives until this method returns.
        std::optional<std::string_view> range_view;
        if (range)
            range_view = *range;
        AttachmentResponse response = app::serve_attachment(*folder, uri, range_view);
        answer.status = response.status;
        answer.headers = std::move(response.headers);
        if (response.body) {
            // The stream function shares ownership of the body, so the body lives on after this
            // method returns, for as long as the answer's stream is kept.
            auto body = std::make_shared<AttachmentBody>(std::move(*response.body));
            // Taken before the first read, while it still covers everything that will be sent.
            answer.stream_length = body->remaining();
            answer.stream = [body](std::span<char> buffer) { return body->read(buffer); };
        } else {
            answer.body = std::move(response.text_body);
        }
        return answer;
    }

    void call(platform::BridgeRequest request) override
    {
        host::Invocation invocation;
        invocation.command = std::move(request.command);
        invocation.window = std::move(request.window);
        // The reply is copied and not moved, because the two rejections below still need it.
        invocation.responder = std::make_shared<ReplyResponder>(request.reply);
        invocation.channels = std::make_shared<PageChannels>(request.page);
        if (request.raw) {
            // A raw call skips JSON parsing: its bytes and headers go to the command unchanged and
            // `args` keeps its default.
            invocation.body = host::RawBody{std::move(request.body), std::move(request.headers)};
        } else {
            // An empty body stands for `{}`, so commands without arguments can be called with
            // nothing. Valid JSON that is not an object, such as `[1]`, is rejected like broken
            // JSON.
            auto args = parse_json(request.body.empty() ? std::string_view("{}") : std::string_view(request.body));
            if (!args || !args->is_object()) {
                request.reply->reject("аргументы команды не разобраны");
                return;
            }
            invocation.args = std::move(*args);
        }
        // Saved before the invocation is moved away, since the message for an unknown command
        // needs the name.
        std::string command = invocation.command;
        if (!dispatcher_.invoke(std::move(invocation)))
            request.reply->reject("неизвестная команда «" + command + "»");
    }

    // The answer tells the web view whether to load the address itself. An address meant for the
    // outside is handed to the system opener and still answered with false, so the view stays on
    // its page.
    bool allow_main_frame(std::string_view uri) override
    {
        switch (decide_navigation(uri, site_)) {
        case Navigation::load:
            return true;
        case Navigation::open_outside:
            open_outside(uri);
            return false;
        case Navigation::refuse:
            return false;
        }
        // Satisfies the compiler after a switch that handles each case; a value outside them would
        // be refused.
        return false;
    }

    bool allow_frame(std::string_view uri) override { return frame_navigation_allowed(uri); }

    void new_window(std::string_view uri) override
    {
        if (decide_new_window(uri) == NewWindow::open_outside)
            open_outside(uri);
    }

    bool download(std::string_view uri, std::string_view suggested_name) override
    {
        (void)uri;
        (void)suggested_name;
        // Only settles whether downloads are possible at all, so the address and name are not
        // used. The target is settled later in download_requested.
        auto desktop = app_.try_state<host::Desktop>();
        if (!desktop || !desktop->facilities.downloads)
            return false;
        return true;
    }

    std::string download_requested(std::uintptr_t key, std::string_view uri, std::string_view proposed) override
    {
        auto desktop = app_.try_state<host::Desktop>();
        if (!desktop || !desktop->facilities.downloads)
            return {};
        // The key ties this request to the later download_finished call, which hands the same kind
        // of key to the same facility. Without a facility the answer is an empty string.
        return desktop->facilities.downloads->requested(key, std::string(uri), std::string(proposed));
    }

    void download_finished(std::uintptr_t key, std::string_view uri, std::string_view path, bool succeeded) override
    {
        auto desktop = app_.try_state<host::Desktop>();
        if (desktop && desktop->facilities.downloads)
            desktop->facilities.downloads->finished(key, std::string(uri), std::string(path), succeeded);
    }

private:
    // Runs on the window's thread, which must not wait for the opener.
    void open_outside(std::string_view uri)
    {
        // An address for which outside_url gives no target is dropped silently.
        if (auto target = outside_url(uri))
            host::open_address_later(app_, std::move(*target), "Не удалось открыть ссылку");
    }

    host::App& app_;
    host::Dispatcher& dispatcher_;
    std::string site_;
    std::string site_origin_;
};

}  // namespace

std::shared_ptr<platform::WebHost> make_web_host(host::App& app, host::Dispatcher& dispatcher)
{
    return std::make_shared<AppWebHost>(app, dispatcher);
}

std::shared_ptr<host::EventSink> make_view_event_sink(std::shared_ptr<platform::DesktopShell> shell)
{
    return std::make_shared<ViewEventSink>(std::move(shell));
}

}  // namespace kavra::app
