#include "app/commands.hpp"

#include "app/dispatcher.hpp"

namespace kavra::app {

void register_commands(Dispatcher& dispatcher)
{
    register_shell_commands(dispatcher);
    register_settings_commands(dispatcher);
}

}  // namespace kavra::app
