#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kavra::test {

// What the checks read of the X display directly through Xlib, in a source of its own so that
// Xlib's macros stay out of the checks' sources. Each call opens its own connection to $DISPLAY.

// The text of the display's PRIMARY selection (what a mouse selection in a window holds), asked
// of its owner as UTF-8; empty when nobody owns it or the owner does not answer within `limit`.
std::string primary_selection(std::chrono::milliseconds limit = std::chrono::seconds(5));

// A digest of every pixel of the screen; equal digests mean the same picture. 0 when the screen
// cannot be read.
std::uint64_t screen_digest();

// How many pixels of `colour` ("#RRGGBB") the rectangle at (x, y) of `width` × `height` inside the
// window `window` (its X id in decimal) shows on the screen; the part outside the screen counts
// none. -1 when the window or the screen cannot be read.
long window_pixels(const std::string& window, int x, int y, int width, int height, const std::string& colour);

}  // namespace kavra::test
