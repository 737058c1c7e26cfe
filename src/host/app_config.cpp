#include "host/app_config.hpp"

#include "host/shell_services.hpp"
#include "updater_key.hpp"

namespace kavra::host {

// The release key comes from the build (KAVRA_UPDATER_PUBKEY_FILE). Otherwise a placeholder
// whose secret half was not kept, so such a build installs nothing.
#ifdef KAVRA_UPDATER_KEY
const std::string_view updater_public_key = KAVRA_UPDATER_KEY;
#else
const std::string_view updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDcwMERBOEE3RjM0NjU3MEEKUldRS1YwYnpwNmdOY08waUlidjMxSkoyQUdq"
    "K1BER1hxeUVmSm15UW1qTVFlVWhqNk92RXpaRm4K";
#endif

AppConfig app_context()
{
    AppConfig config;
    config.identifier = std::string(app_identifier);
    config.version = std::string(app_version);
    config.url_schemes = {std::string(deep_link_scheme)};
    config.updater_endpoint = std::string(updater_endpoint_path);
    config.updater_public_key = std::string(updater_public_key);
    return config;
}

namespace {

// "https://kavra.app" → "https://www.kavra.app".
std::string www_form(std::string_view origin)
{
    auto at = origin.find("://");
    if (at == std::string_view::npos)
        return std::string(origin);
    return std::string(origin.substr(0, at + 3)) + "www." + std::string(origin.substr(at + 3));
}

}  // namespace

CspMap content_security_policy(std::string_view site_origin)
{
    std::string site(site_origin);
    std::string ipc = std::string(ipc_scheme) + ":";
    std::string asset = std::string(asset_scheme) + ":";
    return {
        {"base-uri", {"'none'"}},
        {"connect-src", {ipc}},
        {"default-src", {"'self'"}},
        {"font-src", {"'self'", "data:"}},
        // blob: lets a chat show a PDF it holds as a blob in a frame.
        {"frame-src", {site, "http://127.0.0.1:*", "blob:"}},
        {"img-src", {"'self'", "data:", "blob:", site, www_form(site), "http://127.0.0.1:*", "http://localhost:*", asset}},
        {"media-src", {"'self'", "data:", "blob:", site, "http://127.0.0.1:*", asset}},
        {"object-src", {"'none'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        // A framed app page would make its calls with the app's origin, so only the app's own
        // pages may frame a document carrying this policy. A blob the page frames (a PDF)
        // inherits the policy, so 'none' would refuse it. The origin is written out: WebKit
        // does not match 'self' against the app page for such a blob, and refuses it too.
        {"frame-ancestors", {std::string(app_origin)}},
    };
}

CspMap page_security_policy(std::string_view site_origin, std::span<const std::string_view> script_hashes)
{
    CspMap policy = content_security_policy(site_origin);
    for (auto& directive : policy) {
        if (directive.name != "script-src")
            continue;
        bool has_self = false;
        for (const auto& source : directive.sources)
            has_self = has_self || source == "'self'";
        if (!has_self)
            directive.sources.emplace_back("'self'");
        for (auto hash : script_hashes)
            directive.sources.emplace_back(hash);
    }
    return policy;
}

std::string csp_text(const CspMap& policy)
{
    std::string text;
    for (const auto& directive : policy) {
        if (!text.empty())
            text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

}  // namespace kavra::host
