#pragma once

namespace kavra::app {
class Dispatcher;
}

namespace kavra::ext {

// import_scan and import_apply, on the blocking pool.
void register_import_commands(app::Dispatcher& dispatcher);

}  // namespace kavra::ext
