#pragma once

#include <string>
#include <vector>

namespace kavra::app {

// The application configuration the desktop application is built from. Start-up needs its
// version text, the deep-link schemes and the updater's endpoint and key; the window
// permissions and the embedded front end come with the desktop shell.
struct AppConfig {
    std::string identifier;
    std::string version;
    std::vector<std::string> url_schemes;
    std::string updater_endpoint;
    std::string updater_public_key;
};

// Builds the configuration. Heavy enough (embedded assets) that start-up runs it on a
// thread with a large stack.
AppConfig app_context();

}  // namespace kavra::app
