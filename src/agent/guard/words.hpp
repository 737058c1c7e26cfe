#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavra::guard {

class WorkCounter;

// One shell word with quotes and escaping removed.
struct Word {
    std::string text;
    bool quoted = false;              // the word held a quote
    std::size_t bytes_before_quote = 0;  // length of `text` made before the first quote
};

// Splits a command text into words the way the shell does for one simple command: shell
// blanks (space, tab, newline) separate words, quotes and backslashes are removed, and a
// command substitution "$(…)" or "`…`", or a process substitution "<(…)" or ">(…)", stays
// inside one word with its blanks. Other Unicode white space is part of a word, as in bash.
std::vector<Word> split_words(std::string_view text, WorkCounter* counter = nullptr);

// Whether `word` is one of `list`. The lists' empty entries (padding of fixed-size tables)
// match nothing.
template<std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& list)
{
    for (std::string_view item : list)
        if (!item.empty() && item == word)
            return true;
    return false;
}

// Moves every reason of `from` to the end of `to`.
inline void append(std::vector<std::string>& to, std::vector<std::string>&& from)
{
    for (std::string& reason : from)
        to.push_back(std::move(reason));
}

// Space, tab and newline: the only characters that separate shell words.
inline bool is_shell_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// The position of the first character of `text` that is one of the (few) `characters`, or
// npos. A plain loop: std::string_view::find_first_of calls memchr once per character.
inline std::size_t find_any(std::string_view text, std::string_view characters)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        for (char c : characters)
            if (text[i] == c)
                return i;
    return std::string_view::npos;
}

// Unicode white space removed from both ends, exactly as text::trim does; ends that are
// ASCII are decided without decoding the text.
std::string_view trim_white_space(std::string_view text);

}  // namespace kavra::guard
