#pragma once

namespace kavra::app {
class Dispatcher;
}

namespace kavra::computer {

// computer_status and computer_request, over the X11 desktop of DISPLAY.
void register_computer_commands(app::Dispatcher& dispatcher);

}  // namespace kavra::computer
