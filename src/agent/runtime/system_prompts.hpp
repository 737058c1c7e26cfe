#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/permission_mode.hpp"

namespace kavra::agent {

struct RunParams;

// Appended to the environment section while the run is in plan mode (it begins with its own
// line feed).
extern const std::string_view PLAN_MODE_PARAGRAPH;

// Where a remote run's folder lives, as the remote prompt names it.
struct RemotePromptTarget {
    enum class Kind { ssh, docker, wsl };
    Kind kind = Kind::ssh;
    std::string address;      // user@host:port, container or distribution
    std::string folder;       // the project folder on the target
    std::string system;       // the target's own description of its system
};

// The local prompt of a run working in `folder` on this computer, five lines; the plan-mode
// paragraph follows in plan mode. Names the real platform and the shell agent commands use.
std::string base_system_prompt(std::string_view folder, PermissionMode mode);

// The prompt of a run whose folder is on a remote target; the plan-mode paragraph follows in
// plan mode.
std::string remote_system_prompt(const RemotePromptTarget& target, PermissionMode mode);

// The environment section of a run's system text: the remote prompt when the run's folder is
// on a remote target, else the local prompt of its folder; with the plan paragraph in plan
// mode.
std::string environment_prompt(const RunParams& params, PermissionMode mode);

// The shell that agent commands start: "bash" when /bin/bash can be run, "sh" otherwise.
std::string_view agent_shell_name();

// The UTC date of `now` as YYYY-MM-DD; a time before 1970 gives "1970-01-01".
std::string utc_date_text(std::chrono::system_clock::time_point now);
// Today's UTC date from the system clock.
std::string today_utc();

}  // namespace kavra::agent
