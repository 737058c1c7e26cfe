#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/shell_scan.hpp"

// Splitting a shell script into simple commands and scanning it, with every embedded script
// (substitutions, expanding here-documents) scanned one level deeper.
namespace kavra::guard {

// The reasons for one Bash command, each at most once, in the order first produced.
std::vector<std::string> analyze_command(std::string_view command, const GuardContext& context);

// The same, with the number of characters examined at all levels.
struct CommandAnalysis {
    std::vector<std::string> reasons;
    std::uint64_t work = 0;
};
CommandAnalysis analyze_command_measured(std::string_view command, const GuardContext& context);

// The simple commands of a script: split at ";", "&", "&&", "||", "|", "|&" and newlines
// outside quotes and substitutions, comments dropped, here-document bodies attached,
// patterns of `case` arms and arithmetic commands marked.
std::vector<SimpleCommand> split_commands(std::string_view script, WorkCounter* counter = nullptr);

// The texts of the command and process substitutions of a command text, in order
// ("$(…)", "<(…)", ">(…)", "`…`"); arithmetic "$((…))" is read through, not recorded.
std::vector<std::string> command_substitutions(std::string_view text, WorkCounter* counter = nullptr);

// One embedded script of a command text; `process` marks a process substitution ("<(…)",
// ">(…)"), whose commands read a stream the analysis does not see: the output of the command
// for ">(…)", the command's own standard input for "<(…)".
struct EmbeddedScript {
    std::string text;
    bool process = false;
};
std::vector<EmbeddedScript> embedded_scripts(std::string_view text, WorkCounter* counter = nullptr);

}  // namespace kavra::guard
