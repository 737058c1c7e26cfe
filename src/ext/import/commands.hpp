#pragma once

#include <string>

namespace kavra::host {
class Dispatcher;
}

namespace kavra::ext {

// The service's own site address ("https://kavra.app/"), a state object registered at set-up:
// the scan never offers an entry that points at this site. Without it nothing is left out.
struct ImportSite {
    std::string address;
};

// import_scan and import_apply, on the blocking pool.
void register_import_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::ext
