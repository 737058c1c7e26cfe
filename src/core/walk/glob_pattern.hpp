#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// Shell-style file patterns over "/"-separated relative paths, as Glob, Grep's file filters and
// the ignore files use them. Matching is case-sensitive and works on bytes of UTF-8 text.
namespace kavra::walk {

// Whether "\" quotes the next character (ignore files) or is an ordinary one (tool patterns).
enum class GlobEscapes { no, yes };

// A compiled pattern:
// - `*` matches any run of characters without "/", `?` one character other than "/";
// - `**` as a whole path component crosses folders: "**/x" matches x at any depth, "a/**/b" also
//   "a/b", "a/**" everything below a; elsewhere it is a plain `*`;
// - `[…]`, `[!…]` (or `[^…]`) one character of a set, never "/";
// - `{a,b}` either alternative; an empty alternative matches nothing.
// Immutable after compile; matching is thread-safe.
class GlobPattern {
public:
    // Fails with a Russian description of the fault (an unclosed "[" or "{", a "}" without "{",
    // a reversed range, a dangling "\", too many alternatives).
    static Result<GlobPattern> compile(std::string_view text, GlobEscapes escapes = GlobEscapes::no);

    bool matches(std::string_view path) const;

    const std::string& text() const { return text_; }

    enum class Op : std::uint8_t { literal, any_char, star, set, rec_prefix, rec_middle, rec_suffix, rec_all };
    struct Token {
        Op op = Op::literal;
        std::string literal;       // Op::literal
        std::uint32_t set = 0;     // Op::set: index into sets
    };
    struct CharSet {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool contains(char32_t c) const;
    };
    // How one alternative is matched: a fast form where its shape allows one.
    enum class Shape : std::uint8_t {
        exact,          // the whole path equals `literal`
        suffix,         // no "/" in the path, and it ends with `literal` ("*.rs")
        any_suffix,     // the last component ends with `literal` ("**/*.rs")
        any_name,       // the last component equals `literal` ("**/Makefile")
        any_tokens,     // the last component matches `tokens` ("**/a?c")
        tokens,         // the whole path matches `tokens`
    };
    struct Alternative {
        Shape shape = Shape::tokens;
        std::string literal;
        std::vector<Token> tokens;
    };

private:
    std::string text_;
    std::vector<Alternative> alternatives_;
    std::vector<CharSet> sets_;

    bool match_tokens(const std::vector<Token>& tokens, std::string_view path) const;
};

}  // namespace kavra::walk
