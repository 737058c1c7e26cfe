#pragma once

namespace kavra::app {
class Dispatcher;
}

namespace kavra::workspace::files {

// The files panel's commands: fs_list, fs_find, fs_grep, fs_read, editors_list, open_in,
// fs_open, fs_reveal and open_link.
void register_files_commands(app::Dispatcher& dispatcher);

}  // namespace kavra::workspace::files
