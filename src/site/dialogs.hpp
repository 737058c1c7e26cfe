#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::site {

// pick_files, pick_folder and save_text: the system's file dialogs, each waited for on the
// blocking pool while the main thread shows it. A cancelled dialog is a success (an empty
// list or null).
void register_dialog_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site
