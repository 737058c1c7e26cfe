#pragma once

#include "workspace/file_ops.hpp"

// The run's file operations on its execution target, local or remote: the workspace's table
// under the agent's names, which the file tools and the guard use throughout.
namespace kavra::agent {

using workspace::file_error_text;
using workspace::FileError;
using workspace::FileErrorKind;
using workspace::FileOps;
using workspace::FileResult;
using workspace::FileStamp;
using workspace::FileStat;
using workspace::local_read_limit_bytes;

}  // namespace kavra::agent
