#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavra::guard {

struct StdinFeed;
class ShellScan;

// Decides whether one simple command needs the user's consent in guarded mode, and says why
// in at most one short reason. `name` is the command word reduced to its last path component,
// lower-cased, without ".exe", compared exactly; `arguments` are the quote-removed words after
// it as written. Each known name belongs to exactly one family rule; a name in none gives
// nothing. Never fails and changes nothing: the file system is reached only through the path
// tests of the shell analysis, and options that make the command run another command are
// scanned as nested scripts in `scan`. Linear in the size of the arguments.
std::optional<std::string> classify_command(std::string_view name, std::span<const std::string> arguments,
                                            const StdinFeed& feed, ShellScan& scan);

// True for the command names the classifier has rules for (`mkfs.` followed by a file system
// name included).
bool is_classified_name(std::string_view name);

// Every name of the classifier's table, each once, in the order of its families.
std::span<const std::string_view> classified_names();

}  // namespace kavra::guard
