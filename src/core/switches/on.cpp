#include "core/test_switches.hpp"

namespace kavra {

// Linked only into the test programs and the test tools.
bool test_switches_on()
{
    return true;
}

}  // namespace kavra
