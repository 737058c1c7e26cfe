#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

// The regular expressions of Grep, on PCRE2: Unicode classes (so \w, \d and \b know Cyrillic),
// "^" and "$" at line ends ("\n" only), JIT-compiled, with a match limit and a depth limit so a
// pattern that backtracks without end gives up on a text instead of holding the search.
namespace kavra::agent {

struct SearchOptions {
    bool caseless = false;
    bool dotall = false;  // "." also matches "\n"
};

// What one search of a text found.
struct RegexHit {
    enum class Kind { found, none, too_heavy } kind = Kind::none;
    std::size_t begin = 0;
    std::size_t end = 0;
};

class SearchRegex {
public:
    // Fails with PCRE2's own message and the offset of the fault.
    static Result<SearchRegex> compile(std::string_view pattern, SearchOptions options);

    // The first match at or after byte `from` of `text`, which must be valid UTF-8 (it is not
    // checked again) with `from` on a character boundary. Thread-safe: the pattern is shared
    // read-only and each thread has its own match data.
    RegexHit find(std::string_view text, std::size_t from) const;

    // False when the text lacks a run of plain text that every match contains, so the search
    // can skip it without running the expression.
    bool may_match(std::string_view text) const;

    // That text, or empty when none is known.
    const std::string& required() const { return required_; }
    // True when no match can hold a line feed, so each lies within one line.
    bool within_lines() const { return within_lines_; }

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
    std::string required_;
    bool within_lines_ = false;
};

// Whether a pattern can only match text without a line feed, told conservatively: plain
// characters, ".", \w, \d, \b, \B, escaped punctuation, positive classes of printable
// characters, groups and repeats; false for anything else (\s, negated classes, inline
// options, "." with `dotall`, …).
bool matches_within_lines(std::string_view pattern, SearchOptions options);

// A run of plain ASCII text (three bytes or more) that every match of a case-sensitive
// pattern contains, or nothing when none can be told safely (alternation, inline options,
// quoting, runs only inside groups).
std::optional<std::string> required_literal(std::string_view pattern);

// The pattern with every ASCII punctuation character escaped: the same text searched literally.
std::string escape_literal(std::string_view pattern);

}  // namespace kavra::agent
