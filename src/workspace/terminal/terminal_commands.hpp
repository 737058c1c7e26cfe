#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::workspace {

// term_open, term_write, term_resize, term_ack and term_close, all on the main thread over the
// `Terminals` state.
void register_terminal_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::workspace
