#pragma once

namespace kavra::app {
class Dispatcher;
}

namespace kavra::computer {

// computer_status and computer_request, over the desktop back end the application holds.
void register_computer_commands(app::Dispatcher& dispatcher);

}  // namespace kavra::computer
