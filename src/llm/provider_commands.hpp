#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::llm {

// providers_list, provider_save and provider_delete.
void register_provider_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::llm
