/*
 * Fills a fresh configuration with the application's identifier, version and link scheme.
 */
#include "app/app_config.hpp"

namespace kavra::app {

AppConfig app_context()
{
    AppConfig config;
    config.identifier = "app.kavra.desktop";
    config.version = KAVRA_VERSION;
    config.url_schemes = {"kavra"};
    return config;
}

}  // namespace kavra::app
