#include "host/desktop.hpp"

#include "host/app.hpp"
#include "platform/opener.hpp"
#include "platform/window_focus.hpp"

namespace kavra::host {

bool Desktop::window_focused() const
{
    return facilities.focus && facilities.focus->any_window_focused();
}

std::shared_ptr<platform::WebWindow> find_window(App& app, std::string_view label)
{
    auto desktop = app.try_state<Desktop>();
    if (!desktop || !desktop->facilities.windows)
        return nullptr;
    return desktop->facilities.windows->find(label);
}

Opener opener_of(App& app)
{
    return [&app](const std::string& url) -> Result<void> {
        auto desktop = app.try_state<Desktop>();
        if (!desktop || !desktop->facilities.opener)
            return Error("нет программы для открытия адресов");
        return desktop->facilities.opener->open_uri(url);
    };
}

}  // namespace kavra::host
