#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/navigation.hpp"
#include "core/result.hpp"
#include "host/desktop.hpp"
#include "platform/window.hpp"

namespace kavra::app {

// How long the first reveal of the main window waits for its page to load before it shows the
// window anyway (a page that never finishes loading must not keep the program invisible).
inline constexpr std::chrono::milliseconds reveal_paint_bound{1500};

// The quick-question shortcut's default keys, as their label.
inline constexpr const char* quick_shortcut_label = "Alt+Space";

// The quick-question shortcut's keys: the desktop's, else "Alt+Space".
std::string quick_shortcut_keys(host::App& app);

platform::WindowSpec main_window_spec();
platform::WindowSpec quick_window_spec();

// The window operations of the shell. Main thread only, except where said; each finds its
// window by label and does nothing when it does not exist.
void fit_on_screen(platform::WebWindow& window);
// The main window's first reveal (never on a hidden start). Unless `at_once`, it waits for the
// main page's first load, at most `reveal_paint_bound`.
void show_main_window_once(host::App& app, bool at_once = false);
void hide_quick_window(host::App& app);
// Builds the quick window on first use; its first reveal waits for its page's load, at most
// `reveal_paint_bound`, and a second toggle meanwhile takes it back.
void toggle_quick_window(host::App& app);
void apply_main_zoom(host::App& app, double zoom);
// Steps the main window's zoom by `delta` within 0.7 to 1.6, or resets it to 1.0 without one:
// stores it, applies it and tells the main window's page ("settings:changed"). A failed store
// changes nothing.
void change_zoom(host::App& app, std::optional<double> delta);
// The program's window that has the keyboard focus, else "main", else null.
std::shared_ptr<platform::WebWindow> focused_window(host::App& app);

// Builds the hidden main window with its event handlers (close hides it, focus changes go to
// the update rule) and fits it on screen. Fails when the window cannot be built.
Result<void> create_main_window(host::App& app, host::Desktop& desktop);

// Shows the tray's check marks as the shortcut and start-at-login really are.
void sync_tray_checks(host::App& app);

// Starts the reveal fall-back on the runtime: after the reveal delay, the first reveal of the
// main window, posted to the main thread. Any thread.
void start_reveal_fallback(host::App& app);

}  // namespace kavra::app
