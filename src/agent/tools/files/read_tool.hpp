#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/runtime/tool_outcome.hpp"
#include "agent/tools/files/file_tool_context.hpp"
#include "core/json.hpp"

namespace kavra::agent {

// The Read tool: one file of the run's target as numbered lines (`file_path` or `path`,
// `offset` from 1, `limit` lines, 2,000 by default), or a picture attached as a JPEG. Text
// files and gzip-compressed text up to 20 MiB; files with NUL bytes are shown when they are
// text otherwise; other binary files are refused with a hint for their kind. PDF, Word, Excel
// and PowerPoint files are shown as their text from the context's documents service. The stamp
// of a plain text file, a Word or an Excel file is recorded in the run's read stamps. Never fails: every problem is an error
// outcome with a Russian text.
boost::asio::awaitable<ToolOutcome> read_tool(const FileToolContext& context, const Json& input);

}  // namespace kavra::agent
