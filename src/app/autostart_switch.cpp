#include "app/autostart_switch.hpp"

#include <cerrno>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "app/windows.hpp"
#include "platform/autostart.hpp"

namespace kavra::app {

Result<bool> set_autostart_enabled(host::App& app, bool enabled)
{
    Result<void> switched = Error("запуск при входе: " + system_text(ENOTSUP));
    if (auto desktop = app.try_state<host::Desktop>(); desktop && desktop->facilities.autostart)
        switched = desktop->facilities.autostart->set_enabled(enabled);
    // A failed switch may still have changed something (a file removed, another written by
    // someone else), so the marks always show what the facility reports now.
    sync_tray_checks(app);
    if (!switched)
        return std::move(switched).error();
    return enabled;
}

void register_autostart_command(host::Dispatcher& dispatcher)
{
    dispatcher.add_sync("set_autostart",
                        [](host::Call& call) { return host::switch_command(call, set_autostart_enabled); });
}

}  // namespace kavra::app
