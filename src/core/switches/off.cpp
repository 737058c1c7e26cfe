#include "core/test_switches.hpp"

namespace kavra {

// The program users run: no environment variable or test hook may change what it does.
bool test_switches_on()
{
    return false;
}

}  // namespace kavra
