/*
 * Puts the window, autostart, notification and shortcut commands on one dispatcher by calling each
 * group's own registration function, and defines no handler itself.
 */
#include "app/autostart_switch.hpp"
#include "app/commands.hpp"
#include "host/dispatcher.hpp"
#include "host/notify.hpp"
#include "app/shortcut_switch.hpp"
#include "app/window_commands.hpp"

namespace kavra::app {

void register_shell_commands(host::Dispatcher& dispatcher)
{
    register_window_commands(dispatcher);
    register_autostart_command(dispatcher);
    host::register_notify_command(dispatcher);
    register_shortcut_command(dispatcher);
}

}  // namespace kavra::app
