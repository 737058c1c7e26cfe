#pragma once

#include <memory>

#include "platform/desktop_shell.hpp"

namespace kavra::host {
class App;
class Dispatcher;
class EventSink;
}  // namespace kavra::host

namespace kavra::app {

// What the program's web views reach: the embedded front end, the stored attachments, the
// command dispatcher and the navigation rules with the system opener. Bridge calls arrive
// already checked for origin and window; arguments are read with the depth-limited reader.
std::shared_ptr<platform::WebHost> make_web_host(host::App& app, host::Dispatcher& dispatcher);

// The event sink that broadcasts application events to the web views.
std::shared_ptr<host::EventSink> make_view_event_sink(std::shared_ptr<platform::DesktopShell> shell);

}  // namespace kavra::app
