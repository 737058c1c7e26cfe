#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/guard/shell_scan.hpp"

// Paths and variables met inside shell commands: expansion of the variables the analysis
// knows, resolution against the folder that `cd` selected, and the write, secrets and
// scratch tests built on them. All lexical, apart from the link following of the local
// temporary and secrets tests.
namespace kavra::guard {

// The value of a variable: set by the script; "PWD" (the current folder, else "."); "TMP",
// "TMPDIR", "TEMP" as the commands' environment sets them; "HOME" as "~"; else nothing.
std::optional<std::string> lookup_var(std::string_view name, const ShellScan& scan);

// The text with "$NAME", "${NAME}", "${NAME:-default}" and "${NAME-default}" replaced where
// the value is known; unknown ones stay as written.
std::string expand_path_vars(std::string_view text, const ShellScan& scan);

// An absolute path for a path text: through the run's resolver, or against the current
// folder for a relative text once `cd` has selected one.
std::string resolve_target(std::string_view text, const ShellScan& scan);

// True when writing to the path needs the user's consent: outside the project and every
// temporary location, or not fully known (an unknown variable at the start, a command
// substitution other than a leading $(pwd), `~name`, a brace expansion).
bool check_write_target(std::string_view text, const ShellScan& scan);

// The reason a write to the path gives: "запись за пределами папки проекта ({})" when
// check_write_target holds, "правка служебных файлов git ({})" for a ".git" component inside
// the project or a temporary location, the context's `runs_unattended` reason for a file that
// runs without the user, else nothing. {} is the text as written.
std::optional<std::string> write_target_reason(std::string_view text, const ShellScan& scan);

// The reason a command gives for writing a file: "запись в файл с секретами ({})" when the
// path is a secrets file, else write_target_reason. A redirection and an option naming an
// output file both ask with it.
std::optional<std::string> output_target_reason(std::string_view text, const ShellScan& scan);

// The write reason of the first path, in order, that gives one.
std::optional<std::string> first_outside_write(std::span<const std::string> texts, const ShellScan& scan);

// The secrets test on the resolved path.
bool is_secrets_target(std::string_view text, const ShellScan& scan);

// True when the path lies strictly inside /tmp, /private/tmp, /var/tmp or the system's
// temporary folder (with the first component below it free of glob characters), so that
// deleting it is harmless.
bool is_temp_scratch(std::string_view text, const ShellScan& scan);

struct Assignment {
    std::string name;
    std::string value;
    bool element = false;  // `name[…]=value`: one element of an array
};

// `NAME=value` (NAME of ASCII letters, digits and "_", not starting with a digit), also
// `NAME[…]=value`; nothing for any other word.
std::optional<Assignment> split_assignment(std::string_view word);

// True when the text holds a brace expansion ("{a,b}", "{1..3}") outside "${…}".
bool has_brace_expansion(std::string_view text);

}  // namespace kavra::guard
