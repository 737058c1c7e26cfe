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

}  // namespace kavra::test
