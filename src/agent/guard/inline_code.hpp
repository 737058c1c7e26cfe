#pragma once

#include <optional>
#include <string>
#include <string_view>

// Code that an interpreter gets on its command line (python -c, node -e, perl -e …) or as
// known text on standard input. It passes only when it is plainly read-only: every name it
// uses is a keyword, a name the code defines itself, or an entry of the language's small
// table of read-only functions, modules and methods, and every file it opens is opened for
// reading. Whatever the reading cannot follow (eval, backquotes, s///e, a module kept in a
// variable) asks.
namespace kavra::guard {

enum class CodeLanguage {
    python,
    javascript,  // node, deno, bun
    perl,
    ruby,
    php,
    lua,
    r,
};

// "скрипт может менять файлы или систему ({})" with the first construct that is not plainly
// read-only, or nothing. Linear in the size of the code.
std::optional<std::string> inline_code_effect(std::string_view code, CodeLanguage language);

// The reason for code that is not plainly read-only; {} names the construct.
std::string unchecked_code_reason(std::string_view construct);

}  // namespace kavra::guard
