#pragma once

namespace kavra {

// Whether this program honours the test-only switches: KAVRA_SITE for the site address, the
// pages' console on standard output, the lines that live checks wait for. The answer is
// chosen when a program is linked, not when the back end is compiled: the test programs and
// the test tools (kavra-invoke and kavra-fixture of a test configuration) link
// core/switches/on.cpp, the program users run links core/switches/off.cpp, and the back end,
// which both share, only asks. A program linking neither fails to link.
bool test_switches_on();

}  // namespace kavra
