#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace/fwd.hpp"

namespace kavra::agent {

using workspace::FileOps;
class ReadStamps;
class Documents;

// Registers the executor's arms of Read, Write and Edit. Each works on the run's file
// operations and read stamps; Read attaches pictures when the run's model can see them (the
// vision option or the service account). Idempotent; call it at start-up.
void register_file_tool_arms();

// The preview of a Write or Edit call before it is allowed: the change as edit_diff describes
// it, computed by the same first stage (with the run's documents service, which reads the text
// of a Word or Excel file being replaced) and written nowhere. Nothing for any other tool; the
// first stage's Russian text when it refuses.
boost::asio::awaitable<std::optional<Result<Json>>> file_change_preview(std::string_view tool, const Json& input,
                                                                        const FileOps& files, const ReadStamps& stamps,
                                                                        Documents* documents);

}  // namespace kavra::agent
