#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavra::guard {

struct StdinFeed;
class ShellScan;

// Decides whether one simple command (name already reduced to its last path component,
// lower-cased, without ".exe") needs the user's consent, and says why in at most one reason.
// Never fails.
//
// Until the full classifier is built, every name that it will know gives
// "запуск непроверенной команды ({})" with the name, so guarded mode asks for them all;
// other names give nothing.
std::optional<std::string> classify_command(std::string_view name, std::span<const std::string> arguments,
                                            const StdinFeed& feed, ShellScan& scan);

// True for the command names the classifier has rules for.
bool is_classified_name(std::string_view name);

}  // namespace kavra::guard
