/*
 * Sorts addresses by scheme and origin into those a window may load, those for the system opener
 * and those that go nowhere. The decisions return a value and open nothing. The open_* functions
 * first work out a target, and the two that take an opener then pass it on, so a caller can also
 * take the target alone and open it later.
 */
#include "app/navigation.hpp"

#include "host/app_config.hpp"
#include "core/url.hpp"
#include "site/site_url.hpp"

namespace kavra::app {

namespace {

constexpr std::string_view not_opened = "этот адрес приложение не открывает";

bool is_outside_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool is_app_page(const Url& url)
{
    return url.scheme() == host::app_scheme && url.hostname() == host::app_host;
}

}  // namespace

Navigation decide_navigation(std::string_view url, const std::string& site)
{
    auto parsed = Url::parse(url);
    if (!parsed)
        return Navigation::refuse;
    const std::string& scheme = parsed->scheme();
    // Only the host our pages are served under counts as ours; another host of the same scheme
    // would give a page that is neither ours nor the site's.
    if (scheme == host::app_scheme)
        return is_app_page(*parsed) ? Navigation::load : Navigation::refuse;
    if (scheme == "about" || scheme == "blob" || scheme == "data")
        return Navigation::load;
    if (scheme == "http" || scheme == "https") {
        // An origin is scheme, host and port together, so the site's host on another port goes
        // outside. When the site address itself does not parse, every http(s) address goes
        // outside.
        auto site_url = Url::parse(site);
        if (site_url && same_origin(*parsed, *site_url))
            return Navigation::load;
        return Navigation::open_outside;
    }
    if (scheme == "mailto" || scheme == "tel")
        return Navigation::open_outside;
    return Navigation::refuse;
}

NewWindow decide_new_window(std::string_view url)
{
    auto parsed = Url::parse(url);
    // Text that does not parse is dropped like an unlisted scheme.
    return parsed && is_outside_scheme(parsed->scheme()) ? NewWindow::open_outside : NewWindow::drop;
}

bool frame_navigation_allowed(std::string_view url)
{
    auto parsed = Url::parse(url);
    if (!parsed)
        return false;
    const std::string& scheme = parsed->scheme();
    // A list of exclusions, unlike the main-frame rule: a scheme not named here passes, so a new
    // scheme of the program's own has to be added by hand.
    return scheme != "file" && scheme != host::app_scheme && scheme != host::ipc_scheme && scheme != host::asset_scheme
        && scheme != host::deep_link_scheme;
}

std::optional<std::string> outside_url(std::string_view url)
{
    auto parsed = Url::parse(url);
    if (!parsed || !is_outside_scheme(parsed->scheme()))
        return std::nullopt;
    // The parsed URL is written out instead of the caller's text, so the opener receives the
    // address that was judged.
    return parsed->href();
}

Result<std::string> open_external_target(std::string_view url)
{
    auto target = outside_url(url);
    if (!target)
        return Error{ErrorCode::invalid_argument, std::string(not_opened)};
    return std::move(*target);
}

Result<void> open_external(std::string_view url, const host::Opener& opener)
{
    auto target = open_external_target(url);
    if (!target)
        return std::move(target).error();
    return opener(*target);
}

Result<std::string> open_site_target(const std::string& site, std::string_view path)
{
    auto site_url = Url::parse(site);
    // The parser's detail travels beside the Russian text instead of being mixed into it.
    if (!site_url)
        return Error{ErrorCode::failed, "адрес сайта не разобран", site_url.error().detail};
    return site::site_url(*site_url, path).href();
}

Result<void> open_site(const std::string& site, std::string_view path, const host::Opener& opener)
{
    auto target = open_site_target(site, path);
    if (!target)
        return std::move(target).error();
    return opener(*target);
}

}  // namespace kavra::app
