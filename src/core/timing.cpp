/*
 * Builds the one shared default set on first use, thread-safely.
 */
#include "core/timing.hpp"

namespace kavra {

const Timing& Timing::defaults()
{
    static const Timing timing;
    return timing;
}

}  // namespace kavra
