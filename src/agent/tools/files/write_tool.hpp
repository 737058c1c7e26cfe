#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/runtime/tool_outcome.hpp"
#include "agent/tools/files/prepared_write.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace/fwd.hpp"

namespace kavra::agent {

using workspace::FileOps;
class ReadStamps;
class Documents;

// The Write tool's first stage: checks `file_path` (or `path`) and `content`, reads what is
// there now and applies the read-before-write rule to an existing file; writes nothing. An
// existing text file's CRLF line ends and UTF-8 byte-order mark carry over to the content. For
// a Word or Excel document the text before is the old document's text from `documents` (empty
// when it gives none, fails, or there is no such service), and the document kind is set.
// Fails with the Russian text for the model.
boost::asio::awaitable<Result<PreparedWrite>> write_preflight(const Json& input, const FileOps& files,
                                                              const ReadStamps& stamps, Documents* documents);

// Carries out a prepared write: the change summary of edit_diff and an undo record (local
// text files whose text before is at most 256 KiB and gives their bytes back) in the meta,
// the write through `files`, then, when the write asks for it, the file's new stamp in
// `stamps` (the path without a stamp when the stat fails). The bytes written are the prepared
// document bytes when there are any, else for a Word or Excel document the package that
// `documents` builds from the content, else the content. The text is "Создан файл {path}" or
// "Изменён файл {path}" and up to 12 numbered lines from just before the first change. A
// failed packaging or write is an error outcome with its text and no meta; nothing is written
// when the packaging fails.
boost::asio::awaitable<ToolOutcome> write_tool(const PreparedWrite& write, const FileOps& files, ReadStamps& stamps,
                                               Documents* documents);

// The preview of a write: up to 12 numbered lines of `content` starting 3 lines before the
// first line that differs from `before`.
std::string write_preview(std::string_view before, std::string_view content);

}  // namespace kavra::agent
