// The desktop shell's settings the window benchmarks share.
#pragma once

#include <filesystem>

#include "app/js_literal.hpp"
#include "platform/desktop_shell.hpp"

namespace kavra::bench {

// Web data (local storage, caches) in `folder`/webview; pages get `folder` from homeDir().
inline platform::ShellSettings shell_settings(const std::filesystem::path& folder)
{
    platform::ShellSettings settings;
    settings.data_dir = folder / "webview";
    settings.user_agent = "Mozilla/5.0 (X11; Linux x86_64) Kavra/bench";
    settings.home_dir = folder.string();
    settings.js_literal = app::js_string_literal_of_json;
    return settings;
}

}  // namespace kavra::bench
