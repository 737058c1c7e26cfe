#pragma once

#include "core/text.hpp"

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/shell_scan.hpp"

// The family rules of the command classifier and the small helpers they share. Every rule
// reads one CommandView and gives at most one reason; none fails, none writes anything, and
// the file system is reached only through the path tests of the shell analysis.
namespace kavra::guard::classify {

// The views of one command, derived once by classify_command.
struct CommandView {
    std::string_view name;                    // as received: last path component, lower-cased
    std::span<const std::string> arguments;   // quote-removed, as written
    std::vector<std::string_view> positionals;  // arguments not beginning with "-" (empty ones too)
    std::string sub;                          // first non-option (values of known options skipped)
    std::vector<std::string> rest;            // the arguments after `sub`
    std::string_view second;                  // first element of `rest` that is empty or no option
    const StdinFeed& feed;
    ShellScan& scan;
};

using Reason = std::optional<std::string>;
using Names = std::span<const std::string_view>;

// --- helpers ---------------------------------------------------------------------------------

bool is_one_of(std::string_view word, Names list);
bool some_argument_is(std::span<const std::string> arguments, Names list);
bool some_argument_is(std::span<const std::string_view> arguments, Names list);
bool is_option(std::string_view argument);  // begins with "-"

std::string ascii_upper(std::string_view text);
using text::ascii_lower;
using text::equals_ascii_nocase;

// The value of the first matching option (see option_value).
std::optional<std::string> value_of(std::span<const std::string> arguments, Names names);

// Every value of the listed options, in argument order, in the same three forms as
// option_value ("-o value", "--opt=value", "-ovalue" for a two-character option).
std::vector<std::string> values_of(std::span<const std::string> arguments, Names names);

// "запись за пределами папки проекта ({})" (or the git-internals reason) when writing to the
// path needs consent; nothing otherwise and for no path.
Reason write_reason(std::optional<std::string_view> path, const ShellScan& scan);
Reason first_write_reason(std::span<const std::string_view> paths, const ShellScan& scan);

// The first reason of a script that an option or a setting makes the command run, scanned one
// nesting level deeper with the same state.
Reason nested_script_reason(std::string_view script, ShellScan& scan);

// The first reason of several texts that the command runs as scripts.
Reason first_nested_reason(std::span<const std::string> scripts, ShellScan& scan);

// An option whose value the command runs as a program: nothing when the value is a harmless
// program (is_harmless_program); else the first reason of the value scanned as a script (so
// "rm -rf x" keeps its own reason), else "запуск программы через параметр {}" with `option`.
Reason program_option(std::string_view option, std::string_view value, ShellScan& scan);

// Which reasons program_options_reason gives: only those of values that are themselves
// scripts with a reason (so a rule can keep its older reasons before the rest), or all.
enum class ProgramReasons { scripts_only, all };

// The options of `command` ("sort", or "git log" for a git sub-command) that make it run a
// program: the first reason of program_option over them, in argument order. Nothing for a
// command without such options.
Reason program_options_reason(std::string_view command, std::span<const std::string> arguments, ShellScan& scan,
                              ProgramReasons which = ProgramReasons::all);

// The options and operands of `command` that name a file or folder it writes: the first
// output_target_reason among them, in argument order.
Reason output_options_reason(std::string_view command, std::span<const std::string> arguments,
                             const ShellScan& scan);

// Joins the non-empty words with single blanks.
std::string join_words(std::initializer_list<std::string_view> words);

// --- families ------------------------------------------------------------------------------

// git: the sub-command rules and the `-c` settings that hold a command.
Reason classify_git(const CommandView& view);

// docker, podman, nerdctl, docker-compose, podman-compose.
Reason classify_containers(const CommandView& view);

// SQL clients: the SQL text of the command line or the feed, files and streams, shell escapes.
Reason classify_database(const CommandView& view);

// The general package managers (pip … mise) and package runners met under their sub-commands.
Reason classify_package_manager(const CommandView& view);

// npm, pnpm, yarn, bun, cnpm.
Reason classify_node_manager(const CommandView& view);

// curl: data sent, or the files it writes.
Reason classify_curl(const CommandView& view);

// The system administration commands; `family` picks the rule.
Reason classify_system(const CommandView& view);

// kubectl, oc, helm, terraform, tofu, terragrunt, pulumi, vercel, surge, now.
Reason classify_deploy(const CommandView& view);

// The cloud and deployment tools over their positionals.
Reason classify_cloud_cli(std::string_view name, std::span<const std::string_view> positionals);

// ansible, ansible-playbook.
Reason classify_ansible(const CommandView& view);

// Readers, searchers, sorters, pagers and converters that are harmless but for their options
// that run a program or name an output file (rg, sort, less, man, xxd, iconv, patch …).
Reason classify_tools(const CommandView& view);

// awk, gawk, mawk, nawk: the commands and output files of the program text, gawk's -l, and
// the files that gawk's options and its inplace extension write.
Reason classify_awk(const CommandView& view);

// sed, gsed: the e command, the e flag of s, and the files of w, W and the w flag of s.
Reason classify_sed_program(const CommandView& view);

}  // namespace kavra::guard::classify
