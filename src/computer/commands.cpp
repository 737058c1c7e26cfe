#include "computer/commands.hpp"

#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/json.hpp"
#include "platform/desktop_input.hpp"

namespace kavra::computer {

namespace {

// The X11 back end keeps nothing between calls, so the status asks a fresh one. No permission
// has to be granted for X11 input or capture: null tells the front end there is
// nothing to show or to ask for.
Result<Json> computer_status(host::Call&)
{
    const bool supported = platform::make_desktop_backend()->supported();
    return host::ordered_result(OrderedJson{{"supported", supported},
                                           {"permissions", OrderedJson{{"input", nullptr}, {"screen", nullptr}}}});
}

Result<Json> computer_request(host::Call& call)
{
    auto kind = call.arg<std::string>("kind");
    if (!kind)
        return kind.error();
    return Json(nullptr);
}

}  // namespace

void register_computer_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_sync("computer_status", computer_status);
    dispatcher.add_sync("computer_request", computer_request);
}

}  // namespace kavra::computer
