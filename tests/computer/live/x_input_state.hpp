#pragma once

#include <string>
#include <vector>

namespace kavra::test {

// What is held down on the display named by DISPLAY: the key codes down and the pointer's
// button mask. `reachable` is false when no display opens.
struct HeldInput {
    bool reachable = false;
    std::vector<int> keys;
    unsigned buttons = 0;
};
HeldInput held_input();

// Whether some key code of the display named by DISPLAY carries the character now, as the
// server's keyboard mapping reads.
bool keyboard_carries(char32_t character);

}  // namespace kavra::test
