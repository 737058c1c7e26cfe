#pragma once

namespace kavra::app {

class Dispatcher;

// Registers the bodies of every command built so far, subsystem by subsystem.
void register_commands(Dispatcher& dispatcher);

// The application shell's own commands.
void register_shell_commands(Dispatcher& dispatcher);

// settings_get and settings_set.
void register_settings_commands(Dispatcher& dispatcher);

// providers_list, provider_save and provider_delete.
void register_provider_commands(Dispatcher& dispatcher);

}  // namespace kavra::app
