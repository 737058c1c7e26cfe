#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/permission_mode.hpp"
#include "core/json.hpp"

namespace kavra::agent {

class RunHost;
struct RunParams;
struct ToolOutcome;

// The label of a mode in the texts the model reads: «спрашивать», «правки сами», «без
// вопросов», «сам, спросит при риске» (plan has none of its own and reads as «спрашивать»).
std::string_view mode_label(PermissionMode mode);

// The mode an approved plan continues in: the `mode` text of `answers` when it is an object
// holding a text `mode`, else default; unknown names and plan give default.
PermissionMode approved_mode(const Json& answers);

// The ExitPlanMode tool, carried out in place with the mode the call was made in. Outside plan
// mode it refuses at once; otherwise it asks the user to approve the plan, and on approval
// switches the run's mode, emits "mode" and tells the model to go on.
boost::asio::awaitable<ToolOutcome> exit_plan_mode(const RunParams& params, RunHost& host, std::string id, Json input,
                                                   PermissionMode mode);

}  // namespace kavra::agent
