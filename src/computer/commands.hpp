#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::computer {

// computer_status and computer_request, over the X11 desktop of DISPLAY.
void register_computer_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::computer
