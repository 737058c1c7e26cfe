/*
 * Compiles a pattern with PCRE2 and finds its matches in a text, one hit per call. While
 * compiling, two scans over the pattern's characters work out a piece of text that a match must
 * contain and whether a match can cross a line feed. The first lets may_match rule a text out by a
 * byte search before the costlier find. Searching leaves the compiled pattern unchanged; the JIT
 * stack and match data belong to the searching thread.
 */
#include "agent/tools/search/search_regex.hpp"

// Has to stand before pcre2.h: it maps the unsuffixed PCRE2 names to their 8-bit forms, which
// UTF-8 text needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

namespace kavra::agent {

namespace {

// Enough for any pattern a person or a model writes against source text; a pattern that needs
// more is backtracking without end and stops on that text.
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t depth_limit = 250'000;
constexpr std::size_t jit_stack_bytes = 1024 * 1024;

// Each thread that searches keeps its own JIT stack and match data for the life of the thread.
struct ThreadScratch {
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;
    ~ThreadScratch()
    {
        if (data != nullptr)
            pcre2_match_data_free(data);
        if (stack != nullptr)
            pcre2_jit_stack_free(stack);
    }
};

ThreadScratch& scratch()
{
    thread_local ThreadScratch s;
    if (s.data == nullptr)
        s.data = pcre2_match_data_create(1, nullptr);
    if (s.stack == nullptr)
        s.stack = pcre2_jit_stack_create(32 * 1024, jit_stack_bytes, nullptr);
    return s;
}

// PCRE2 calls this at match time on the matching thread, so threads that share a compiled pattern
// do not share a stack. On null it uses its own small default stack.
pcre2_jit_stack* thread_jit_stack(void*)
{
    return scratch().stack;
}

std::string pcre2_message(int code)
{
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0)
        return "ошибка PCRE2 " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

struct SearchRegex::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    bool jit = false;
    ~Compiled()
    {
        if (context != nullptr)
            pcre2_match_context_free(context);
        if (code != nullptr)
            pcre2_code_free(code);
    }
};

Result<SearchRegex> SearchRegex::compile(std::string_view pattern, SearchOptions options)
{
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // Fixes the line end to LF whatever default the library was built with, so a "\r" is an
    // ordinary character to "." and "$".
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE;
    if (options.caseless)
        flags |= PCRE2_CASELESS;
    if (options.dotall)
        flags |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                     &offset, cc);
    pcre2_compile_context_free(cc);
    if (code == nullptr)
        return Error{ErrorCode::invalid_argument, pcre2_message(error) + " (позиция " + std::to_string(offset) + ")"};
    auto compiled = std::make_shared<Compiled>();
    compiled->code = code;
    // A failed JIT compile is no error: find then runs the interpreter on the same code.
    compiled->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    compiled->context = pcre2_match_context_create(nullptr);
    // The limits sit in the match context and so hold for each search; find reports reaching one
    // as too_heavy.
    pcre2_set_match_limit(compiled->context, match_limit);
    pcre2_set_depth_limit(compiled->context, depth_limit);
    if (compiled->jit)
        pcre2_jit_stack_assign(compiled->context, thread_jit_stack, nullptr);
    SearchRegex regex;
    regex.compiled_ = std::move(compiled);
    // may_match compares bytes exactly: for a caseless "error" a literal would rule out a text
    // with "ERROR".
    if (!options.caseless)
        regex.required_ = required_literal(pattern).value_or(std::string());
    regex.within_lines_ = matches_within_lines(pattern, options);
    return regex;
}

// Starts at byte `from` but passes the whole text, so "^" and lookbehind see what stands before;
// the hit's offsets count from the start of the text. The UTF check is off: `text` has to be valid
// UTF-8 and `from` the start of a character.
RegexHit SearchRegex::find(std::string_view text, std::size_t from) const
{
    ThreadScratch& s = scratch();
    int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                         PCRE2_NO_UTF_CHECK, s.data, compiled_->context);
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL)
        return RegexHit{};
    // The match data has room for one pair of offsets, so a match that sets groups returns 0,
    // which is still a hit. Errors other than the two above become too_heavy.
    if (rc < 0)
        return RegexHit{RegexHit::Kind::too_heavy, 0, 0};
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
    std::size_t begin = ovector[0];
    std::size_t end = ovector[1];
    // \K can put the start after the end; the match then covers nothing.
    if (end < begin)
        end = begin;
    return RegexHit{RegexHit::Kind::found, begin, end};
}

// False means there is no match; true means only that find has to be asked.
bool SearchRegex::may_match(std::string_view text) const
{
    if (required_.empty())
        return true;
    return ::memmem(text.data(), text.size(), required_.data(), required_.size()) != nullptr;
}

namespace {

// The position after the escape that starts at `i` (a "\\" and a letter or digit), its argument
// included: "\\x41", "\\x{263a}", "\\p{Lu}", "\\cA", "\\12", "\\g{-1}", "\\k<name>".
std::size_t escape_end(std::string_view pattern, std::size_t i)
{
    const std::size_t n = pattern.size();
    if (i + 1 >= n)
        return n;
    const char letter = pattern[i + 1];
    std::size_t j = i + 2;
    // Only these letters take a bracketed argument; in "\d{3}" the brace is a repeat and is left
    // to the caller. For "\x{263a}b" at 0 the result is 8, the "b".
    if (j < n && (pattern[j] == '{' || pattern[j] == '<' || pattern[j] == '\'')
        && std::string_view("xopPNgkuU").find(letter) != std::string_view::npos) {
        const char close = pattern[j] == '{' ? '}' : pattern[j] == '<' ? '>' : '\'';
        auto end = pattern.find(close, j + 1);
        return end == std::string_view::npos ? n : end + 1;
    }
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (letter == 'x') {
        for (int k = 0; k < 2 && j < n && is_hex(pattern[j]); ++k)
            ++j;
    } else if (letter == 'c' || letter == 'p' || letter == 'P') {
        j = std::min(n, j + 1);
    } else if ((letter >= '0' && letter <= '9') || letter == 'g') {
        if (letter == 'g' && j < n && (pattern[j] == '-' || pattern[j] == '+'))
            ++j;
        // Taking a digit too many just shortens a literal, and the rest of it is still required.
        while (j < n && pattern[j] >= '0' && pattern[j] <= '9')
            ++j;
    }
    return j;
}

}  // namespace

// Collects runs of plain characters in one pass and returns the longest outside groups, the
// earlier one on a tie: "foo\.bar[0-9]+quux" has the runs "foo.bar" and "quux" and gives
// "foo.bar". No value means that no literal can be relied on.
std::optional<std::string> required_literal(std::string_view pattern)
{
    // Quoting and inline options change what the plain characters mean; an alternative may
    // leave any run out.
    if (pattern.find("\\Q") != std::string_view::npos || pattern.find("(?") != std::string_view::npos
        || pattern.find("(*") != std::string_view::npos)
        return std::nullopt;
    auto is_punct = [](unsigned char u) {
        return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
    };
    std::string best;
    std::string run;
    int depth = 0;
    auto end_run = [&] {
        if (depth == 0 && run.size() > best.size())
            best = run;
        run.clear();
    };
    std::size_t i = 0;
    const std::size_t n = pattern.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(pattern[i]);
        if (c == '|')
            return std::nullopt;
        if (c == '\\') {
            if (i + 1 < n && is_punct(static_cast<unsigned char>(pattern[i + 1]))) {
                run += pattern[i + 1];
                i += 2;
            } else {
                end_run();
                i = escape_end(pattern, i);
            }
            continue;
        }
        if (c == '[') {
            end_run();
            std::size_t j = i + 1;
            if (j < n && pattern[j] == '^')
                ++j;
            // A "]" in the first place is a member of the class and does not close it.
            if (j < n && pattern[j] == ']')
                ++j;
            while (j < n && pattern[j] != ']') {
                if (pattern[j] == '\\')
                    j += 2;
                else if (pattern[j] == '[' && j + 1 < n && pattern[j + 1] == ':') {
                    auto close = pattern.find(":]", j + 2);
                    j = close == std::string_view::npos ? n : close + 2;
                } else
                    ++j;
            }
            i = j + 1;
            continue;
        }
        // "colou?r" gives the runs "colo" and "r". Runs hold ASCII characters, so the byte taken
        // off is a whole character.
        if (c == '*' || c == '?' || c == '{') {
            // The character before may be absent from a match.
            if (!run.empty())
                run.pop_back();
            end_run();
            ++i;
            if (c == '{') {
                // A counted repeat's numbers are no text of the match.
                std::size_t j = i;
                while (j < n && ((pattern[j] >= '0' && pattern[j] <= '9') || pattern[j] == ',' || pattern[j] == ' '))
                    ++j;
                if (j < n && pattern[j] == '}')
                    i = j + 1;
            }
            continue;
        }
        if (c == '(' || c == ')') {
            // Closing the run comes before the depth change: the run before "(" counts at the
            // outer depth, while the one before ")" is still inside the group, which may be
            // optional, and is dropped.
            end_run();
            depth += c == '(' ? 1 : -1;
            ++i;
            continue;
        }
        // Before "+" the run is kept whole, as its last character occurs at least once.
        if (c == '+' || c == '.' || c == '^' || c == '$' || c == '}' || c == ']' || c >= 0x80 || c < 0x20) {
            end_run();
            ++i;
            continue;
        }
        run += static_cast<char>(c);
        ++i;
    }
    end_run();
    if (best.size() < 3)
        return std::nullopt;
    return best;
}

// True promises that no match contains a line feed; false means just that this is not certain.
// "foo\.\w+" passes, while "foo\s+" does not, as "\s" can match a line feed.
bool matches_within_lines(std::string_view pattern, SearchOptions options)
{
    if (options.dotall || pattern.find("(?") != std::string_view::npos || pattern.find("(*") != std::string_view::npos)
        return false;
    auto is_punct = [](unsigned char u) {
        return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
    };
    // Inside and outside classes, the escapes that never stand for a line feed.
    auto harmless_escape = [&](char c, bool in_class) {
        if (is_punct(static_cast<unsigned char>(c)))
            return true;
        if (c == 'w' || c == 'd')
            return true;
        return !in_class && (c == 'b' || c == 'B');
    };
    const std::size_t n = pattern.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(pattern[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c == '\\') {
            if (i + 1 >= n || !harmless_escape(pattern[i + 1], false))
                return false;
            i += 2;
            continue;
        }
        if (c == '[') {
            std::size_t j = i + 1;
            // A negated class can take in the line feed, as "[^x]" does.
            if (j < n && pattern[j] == '^')
                return false;
            if (j < n && pattern[j] == ']')
                ++j;
            for (; j < n && pattern[j] != ']'; ++j) {
                const auto k = static_cast<unsigned char>(pattern[j]);
                // With control characters and most escapes refused, no range can start at or below
                // the line feed; "[" is refused because of names such as "[:space:]".
                if (k < 0x20 || k == 0x7F || k == '[')
                    return false;
                if (k == '\\') {
                    if (j + 1 >= n || !harmless_escape(pattern[j + 1], true))
                        return false;
                    ++j;
                }
            }
            if (j >= n)
                return false;
            i = j + 1;
            continue;
        }
        // What is left takes in no line feed: plain characters, repeats, groups, anchors, and "."
        // with dotall off.
        ++i;
    }
    return true;
}

// Puts a backslash before ASCII punctuation: "a.b(c" becomes "a\.b\(c". Letters and digits stay
// bare, since a backslash gives many of them a special meaning, and bytes from 0x80 up pass
// unchanged, which keeps UTF-8 sequences whole.
std::string escape_literal(std::string_view pattern)
{
    std::string out;
    out.reserve(pattern.size() * 2);
    for (char c : pattern) {
        const auto u = static_cast<unsigned char>(c);
        const bool punct = (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60)
                           || (u >= 0x7B && u <= 0x7E);
        if (punct)
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace kavra::agent
