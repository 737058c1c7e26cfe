#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavra::guard {

struct StdinFeed;

// The word written so that a POSIX shell reads it back as one word: unchanged when it is not
// empty and holds no white space and none of ' " \ $ ` ; & | < > ( ); otherwise in single
// quotes, each inner quote written '\''.
std::string shell_quote(std::string_view word);

// The value of the first argument that is one of the options: "-o value", "--opt=value" or,
// for a two-character option, "-ovalue". Nothing when no argument matches or the matching
// option is the last argument.
std::optional<std::string> option_value(std::span<const std::string> arguments,
                                        std::span<const std::string_view> names);

// The first argument that is not an option (skipping the values of options that take one)
// and the arguments after it; the empty text and nothing when there is none.
struct Subcommand {
    std::string name;
    std::vector<std::string> rest;
};
Subcommand split_subcommand(std::span<const std::string> arguments);

// "скрипт удаляет файлы", "скрипт запускает другие команды" or "скрипт отправляет данные по
// сети" when the code holds a deletion, command or network marker (tried in that order).
std::optional<std::string> script_effect_reason(std::string_view code);

// For an interpreter reading its program from standard input: a piped feed gives
// "запуск скрипта из потока (… | python)", known text gives script_effect_reason of it.
std::optional<std::string> stdin_script_reason(const StdinFeed& feed);

// True when the text holds one of the characters.
bool contains_any_char(std::string_view text, std::string_view characters);

// True when a value that a command runs as a program (a pager, an editor, a compression
// program) is one the guard knows to be harmless: a pager or no-op given as one word ("cat",
// "less", "more", "true", the values the agent's shell already sets), or a (de)compressor,
// which may carry plain options ("zstd -19 -T0"). Both by the last path component.
bool is_harmless_program(std::string_view value);

// "запуск программы через параметр {}": an option makes the command run a program. {} is the
// option as written, without its value.
std::string program_option_reason(std::string_view option);

// "запуск программы через переменную {}": a variable names a program the command will run.
std::string program_variable_reason(std::string_view name);

// True for a word that is a process substitution, "<(…)" or ">(…)": its commands' output (or
// input) is a stream the analysis cannot see.
bool is_process_substitution(std::string_view word);

// Where a script named on a command line is read from.
enum class ScriptSource {
    file,            // an ordinary file: its text is not looked at
    standard_input,  // "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0": what the command is fed
    stream,          // a process substitution or another descriptor: a stream the analysis cannot see
};

// The source of a script path as written (variables already expanded). Descriptor paths are
// "/dev/stdin", "/dev/fd/N" and "/proc/P/fd/N" (P a process number, "self", "thread-self",
// "$$" or "$BASHPID"), with repeated and "." components read as the kernel reads them.
ScriptSource script_source(std::string_view word);

}  // namespace kavra::guard
