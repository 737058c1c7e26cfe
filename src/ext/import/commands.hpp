#pragma once

namespace kavra::host {
class Dispatcher;
}

namespace kavra::ext {

// import_scan and import_apply, on the blocking pool.
void register_import_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::ext
