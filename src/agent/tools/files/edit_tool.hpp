#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/tools/files/prepared_write.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace/fwd.hpp"

namespace kavra::agent {

using workspace::FileOps;
class Documents;
class ReadStamps;

// The Edit tool's first stage: reads the file through `files`, finds `old_string` (exactly,
// with the file's CRLF line ends, line by line ignoring white space at line ends, then again
// without Read's line-number prefixes) and gives the change as a prepared write; writes
// nothing. A file never read in this run is still edited, but the write then records no
// stamp. A file that is not valid UTF-8 is refused rather than re-encoded, and a UTF-8
// byte-order mark is kept. Every failure is the Russian text for the model; when nothing
// matches it is the not-found report. A Word document or an Excel book must have been read
// by the run; it is changed in place by `documents` (on the blocking pool), and the prepared
// write carries the new package with the document's text before and after.
boost::asio::awaitable<Result<PreparedWrite>> edit_tool(const Json& input, const FileOps& files,
                                                        const ReadStamps& stamps, Documents* documents);

}  // namespace kavra::agent
