#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "host/desktop.hpp"

// What may load inside a program window, and which addresses go to the system's default
// handler instead. Pure rules: the caller does the opening. Every decision is made on the
// parsed URL. Safe from any thread.
namespace kavra::app {

enum class Navigation {
    load,          // let the main frame load it
    open_outside,  // do not load; hand `outside_url(url)` to the system opener
    refuse,        // do not load; open nothing
};

// The rule for a main-frame navigation. `site` is the service's site address (the `Api`
// state's text); its origin is the only web origin that loads inside a window. The app's own
// pages (kavra-app://localhost), "about:", "blob:" and "data:" load; other http(s),
// "mailto:" and "tel:" go outside; everything else, and text that does not parse, is refused.
Navigation decide_navigation(std::string_view url, const std::string& site);

enum class NewWindow {
    open_outside,  // hand `outside_url(url)` to the system opener
    drop,
};

// The rule for a page's request for a new window: never a window of ours; http, https,
// mailto and tel go outside with no origin test (a site page too), anything else is dropped.
NewWindow decide_new_window(std::string_view url);

// A navigation of a sub-frame: it stays under the pages' "frame-src" policy, but never reaches
// "file:" or one of the program's own schemes (kavra-app, kavra-ipc, kavra-asset, kavra).
bool frame_navigation_allowed(std::string_view url);

// The normalised text to hand to the opener when `url` parses with one of the four outside
// schemes (http, https, mailto, tel); none otherwise.
std::optional<std::string> outside_url(std::string_view url);

// The address the command `open_external` opens: the normalised URL, or
// "этот адрес приложение не открывает" when it does not parse or its scheme is not an
// outside one.
Result<std::string> open_external_target(std::string_view url);

// The command `open_external`: the address above, handed to `opener`; fails with the rule's
// text or the opener's.
Result<void> open_external(std::string_view url, const host::Opener& opener);

// The address the command `open_site` opens: `path` joined onto the site address after its
// leading "/" characters are dropped; the site address itself when the join does not parse or
// leaves the site's origin. Fails only when `site` itself does not parse.
Result<std::string> open_site_target(const std::string& site, std::string_view path);

// The command `open_site`: the address above, handed to `opener`; fails with the opener's text.
Result<void> open_site(const std::string& site, std::string_view path, const host::Opener& opener);

}  // namespace kavra::app
