#pragma once

#include <chrono>
#include <string>

namespace kavra::test {

// The text of the display's PRIMARY selection (what a mouse selection in a window holds), asked
// of its owner as UTF-8; empty when nobody owns it or the owner does not answer within `limit`.
// Kept apart from the checks so that Xlib's macros stay out of their sources.
std::string primary_selection(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kavra::test
