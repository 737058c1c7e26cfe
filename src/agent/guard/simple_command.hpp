#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/shell_scan.hpp"

namespace kavra::guard {

// The reasons of one simple command: its redirection targets, assignments and `cd` recorded
// in the state, prefix words and wrappers stepped over, the command word handed on to the
// wrappers and the classifier, and a last look for arguments that name secrets files.
// `feed` may change (a here-string, an input redirection); `scan` keeps the command's
// folder change and assignments.
std::vector<std::string> check_simple_command(const SimpleCommand& command, StdinFeed& feed, ShellScan& scan);

// Checks a command given as text (no here-document, not piped).
std::vector<std::string> check_command_text(std::string_view text, StdinFeed& feed, ShellScan& scan);

// True when an argument looks like a file path: no "://", and a "/", a leading "." or "~",
// or an extension of 1 to 12 ASCII letters and digits.
bool looks_like_path(std::string_view argument);

}  // namespace kavra::guard
