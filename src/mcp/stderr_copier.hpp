#pragma once

#include <string>

// The copy of the stdio servers' standard error (and of the stdio readers' own notes) to the
// program's standard error. The writes happen on a thread of the copier's own, so no runtime
// thread ever waits for the error stream. While that stream is blocked (a pipe nobody reads),
// lines beyond a bounded backlog are dropped and counted, and the count is written where they
// were once the stream moves again.
namespace kavra::mcp {

// Queues one line (without its line feed) for the program's standard error. Thread-safe; never
// waits for the stream.
void copy_to_stderr(std::string line);

}  // namespace kavra::mcp
