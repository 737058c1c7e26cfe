#pragma once

#include <memory>

#include "agent/runtime/agent_services.hpp"
#include "core/timing.hpp"

namespace kavra {
class Runtime;
}
namespace kavra::platform {
class DesktopBackend;
}

// The real computer use: every run's control acts on the one shared desktop back end, each
// operation on a session of its own on the runtime's blocking pool.
namespace kavra::agent {

// A desktop service over `backend`. `make_control` gives a control with a fresh state per
// run, or none when the desktop cannot be controlled (no X11 display with XTEST, or a Wayland
// session). `runtime` outlives the service.
std::shared_ptr<DesktopService> make_desktop_service(std::shared_ptr<platform::DesktopBackend> backend,
                                                     Runtime& runtime, const Timing& timing);

}  // namespace kavra::agent
