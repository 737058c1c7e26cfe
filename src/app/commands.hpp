#pragma once

namespace kavra::host {
class Dispatcher;
}  // namespace kavra::host

namespace kavra::app {

// Registers the bodies of every command built so far, subsystem by subsystem.
void register_commands(host::Dispatcher& dispatcher);

// The application shell's own commands.
void register_shell_commands(host::Dispatcher& dispatcher);

// settings_get and settings_set.
void register_settings_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::app
