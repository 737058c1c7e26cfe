// What reaches pages: application events for every view showing an app page, and channel
// messages for the one page load that opened the channel.

#include <string>

#include "core/json.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/page_messages.hpp"

namespace kavra::platform::linux_shell {

bool PageOfView::send_text(const std::string& channel_id, const std::string& json_text)
{
    auto shell = shell_.lock();
    if (!shell || window_.expired())
        return false;
    // Spliced as text so the message keeps its member order.
    std::string envelope = R"({"k":"c","c":)" + dump_compact(Json(channel_id)) + R"(,"m":)" + json_text + "}";
    shell->send_to_page(window_, page_load_,
                        "window.__KAVRA_DELIVER__&&window.__KAVRA_DELIVER__(JSON.parse(" + shell->literal(envelope) +
                            "));");
    return true;
}

void PageOfView::close(const std::string& channel_id)
{
    auto shell = shell_.lock();
    if (!shell || window_.expired())
        return;
    // Queued behind every message already sent, so the page lets go after the last one.
    std::string envelope = R"({"k":"x","c":)" + dump_compact(Json(channel_id)) + "}";
    shell->send_to_page(window_, page_load_,
                        "window.__KAVRA_DELIVER__&&window.__KAVRA_DELIVER__(JSON.parse(" + shell->literal(envelope) +
                            "));");
}

void GtkShell::emit_text(std::string_view name, const std::string& payload_text)
{
    emit_text_where(std::nullopt, name, payload_text);
}

void GtkShell::emit_text_to(std::string_view window, std::string_view name, const std::string& payload_text)
{
    emit_text_where(std::string(window), name, payload_text);
}

void GtkShell::emit_text_where(std::optional<std::string> only, std::string_view name, const std::string& payload_text)
{
    // Spliced as text so the payload keeps its member order.
    std::string envelope = R"({"k":"e","n":)" + dump_compact(Json(std::string(name))) + R"(,"p":)" + payload_text + "}";
    std::string script = "window.__KAVRA_DELIVER__&&window.__KAVRA_DELIVER__(JSON.parse(" + literal(envelope) + "));";
    std::weak_ptr<GtkShell> weak = weak_from_this();
    post([weak, only = std::move(only), script = std::move(script)] {
        auto shell = weak.lock();
        if (!shell)
            return;
        for (auto& [label, window] : shell->windows_) {
            if (!only || label == *only)
                window->deliver(script);
        }
    });
}

void GtkShell::send_to_page(std::weak_ptr<GtkWebWindow> window, std::uint64_t page_load, std::string script)
{
    post([window = std::move(window), page_load, script = std::move(script)] {
        auto target = window.lock();
        if (target && target->page_load() == page_load)
            target->deliver(script);
    });
}

}  // namespace kavra::platform::linux_shell
