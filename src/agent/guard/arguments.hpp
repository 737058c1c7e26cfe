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

}  // namespace kavra::guard
