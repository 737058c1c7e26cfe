#pragma once

#include <optional>
#include <string>
#include <string_view>

// Finding the piece of text an edit replaces. Pure functions; never throw.
namespace kavra::agent {

// What a match attempt gives: the new text, "not found", or a refusal text (an ambiguous match).
struct EditMatch {
    enum class Kind { replaced, not_found, refused };
    Kind kind = Kind::not_found;
    std::string text;  // the new text, or the refusal text

    static EditMatch replaced(std::string text) { return {Kind::replaced, std::move(text)}; }
    static EditMatch not_found() { return {Kind::not_found, {}}; }
    static EditMatch refused(std::string text) { return {Kind::refused, std::move(text)}; }
};

// Exact replacement: occurrences of `old_text` counted left to right without overlap; one is
// replaced; several are all replaced with `replace_all`, else refused with "old_string
// встречается {n} раз — …". `old_text` must not be empty.
EditMatch replace_in_text(std::string_view text, std::string_view old_text, std::string_view new_text,
                          bool replace_all);

// The forgiving match, first success wins: exact; then with the old text's "\n" turned into
// "\r\n" when the text has CRLF and the old text has "\n" but no "\r"; then line by line
// ignoring white space at line ends (the whole matched lines are replaced; an ambiguous match
// says so with " (без учёта пробелов в концах строк)").
EditMatch find_edit_match(std::string_view text, std::string_view old_text, std::string_view new_text,
                          bool replace_all);

// Recognises text copied from Read's numbered output (spaces, a number, a tab, the line;
// numbers rising strictly, empty lines allowed, at least one numbered line) and gives the
// lines without their prefixes joined with "\n"; nothing when the text is not in that form.
std::optional<std::string> strip_read_line_numbers(std::string_view text);

// True when the text has at least one "\r\n" and at least half of its "\n" are in "\r\n".
bool uses_crlf(std::string_view text);
// Every "\r\n" becomes "\n", then every "\n" becomes "\r\n".
std::string to_crlf(std::string_view text);

}  // namespace kavra::agent
