#pragma once

#include "guard_fixture.hpp"

namespace kavra::guard::testing {

// The guard's fixture with the real classifier in place of the recording stand-in.
struct RealClassifier : GuardFixture {
    RealClassifier() { context.classify = nullptr; }
};

}  // namespace kavra::guard::testing
