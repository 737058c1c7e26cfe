#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The application's identity, the policy of its pages and the settings of its deep-link and
// updater facilities. Every value is a constant of the program; nothing here reads a file.
namespace kavra::host {

inline constexpr std::string_view product_name = "Кавра";
inline constexpr std::string_view executable_name = "Kavra";
// The version text ("0.1.39"), set once in the build.
inline constexpr std::string_view app_version = KAVRA_VERSION;
inline constexpr std::string_view app_description = "Кавра — все нейросети в одном окне";

// The web views' own schemes. Pages come from `app_origin`; the bridge answers at
// "kavra-ipc://localhost/<command>"; stored attachments are served at
// "kavra-asset://localhost/<encodeURIComponent(absolute path)>".
inline constexpr std::string_view app_scheme = "kavra-app";
inline constexpr std::string_view ipc_scheme = "kavra-ipc";
inline constexpr std::string_view asset_scheme = "kavra-asset";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "kavra-app://localhost";
inline constexpr std::string_view ipc_origin = "kavra-ipc://localhost";
inline constexpr std::string_view asset_origin = "kavra-asset://localhost";

// The deep-link scheme the program answers to.
inline constexpr std::string_view deep_link_scheme = "kavra";

// The updater's release description: this path on the service's site, over https.
inline constexpr std::string_view updater_endpoint_path = "/desktop/latest.json";

// The minisign public key that release signatures are checked against: the key file's two
// lines as one line of standard Base64 (152 characters).
extern const std::string_view updater_public_key;

// The application configuration the desktop application is built from.
struct AppConfig {
    std::string identifier;  // names the per-user configuration and data folders
    std::string version;
    std::vector<std::string> url_schemes;
    std::string updater_endpoint;  // a path on the site (`updater_endpoint_path`)
    std::string updater_public_key;
};

// Builds the configuration. Cheap: the embedded front end stays in read-only data and is
// reached through assets.hpp, not copied here.
AppConfig app_context();

// A content-security policy: directives with their sources, both in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};
using CspMap = std::vector<CspDirective>;

// The policy of the app's pages, before the per-page script hashes are added. `site_origin`
// is the service's site origin ("https://kavra.app", no trailing "/"); the "www." form is
// made from it by putting "www." in front of the host.
CspMap content_security_policy(std::string_view site_origin);

// The policy for one served page: the map above with "'self'" kept first in "script-src"
// and the hash sources appended to it, in the order given.
CspMap page_security_policy(std::string_view site_origin, std::span<const std::string_view> script_hashes);

// The header text: each directive followed by a blank and its sources joined by blanks, the
// directives joined by "; ".
std::string csp_text(const CspMap& policy);

}  // namespace kavra::host
