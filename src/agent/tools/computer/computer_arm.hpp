#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "agent/tools/executor.hpp"
#include "core/timing.hpp"

// The Computer tool's arm: the model looks at the user's screen and acts on it through the
// run's desktop control. Actions of all runs go one at a time; every action but `screenshot`,
// `wait` and `cursor_position` is parsed against the latest screenshot, performed, and
// followed by a fresh screenshot, so the model always works in the pixels it was last shown.
namespace kavra::agent {

// A pause that holds no thread; cancelled by a stop of the run (it then throws).
using ComputerPause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct ComputerArmSetup {
    Timing timing = Timing::defaults();  // the settle pause and the `wait` action's bounds
    ComputerPause pause;                 // none: a steady timer on the call's executor
};

// The arm over `setup`. It answers with the outcome the model reads; its `meta` is
// {"action"} with "width" and "height" for a screenshot or "x" and "y" for the pointer.
ToolArm make_computer_arm(ComputerArmSetup setup);

// Registers the arm with the program's timing under `arm_computer`.
void register_computer_tool_arm();

}  // namespace kavra::agent
