#pragma once

#include <cstdint>

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

namespace kavra::chats {

// Registers local_chats_list, local_chat_get, local_chat_save and local_chat_delete. Each hands
// one chat-store call to the runtime's blocking pool and passes the store's Russian error text
// through; argument errors are the dispatcher's English texts. The commands emit no events.
void register_chat_commands(host::Dispatcher& dispatcher);

// Sends "chats:changed" to every window with the number of chats just archived as a bare JSON
// number; sends nothing for 0.
void emit_chats_changed(host::App& app, std::uint64_t archived);

}  // namespace kavra::chats
