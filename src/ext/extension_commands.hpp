#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::ext {

// The commands of the hooks, plugins and definitions screens: hooks_file, hooks_list,
// skills_list, commands_list, agents_list, extension_dir and extension_create on the main
// thread; hooks_project, hooks_trust, plugins_list, plugin_toggle, plugin_remove,
// plugin_preview and plugin_install on the blocking pool.
void register_extension_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::ext
