/*
 * Compiles a glob into alternatives and tests slash-separated paths against them. compile expands
 * the braces first, then cuts each resulting text into tokens and picks the cheapest shape that
 * decides it, so that matches can settle simple patterns with a string comparison and backtracks
 * over tokens only for the others. The character sets of all alternatives lie in one list of the
 * pattern and tokens refer to them by index, so a token list is usable only beside its own
 * pattern. Brace expansion and tokenizing must agree on escapes and on where a set ends, because
 * the second reads the text that the first produced.
 */
#include "core/walk/glob_pattern.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kavra::walk {

namespace {

// More alternatives than this come from a pattern nobody means; refusing it keeps one pattern
// from costing more than a walk.
constexpr std::size_t max_alternatives = 4096;

// Turns "a{b,c}d" into "abd" and "acd" by recursive descent; pos_ is the one cursor shared by all
// nesting levels. It is not reset, so an object serves a single run.
class BraceExpander {
public:
    BraceExpander(std::string_view text, GlobEscapes escapes)
        : text_(text)
        , escapes_(escapes == GlobEscapes::yes)
    {
    }

    Result<std::vector<std::string>> run()
    {
        auto whole = sequence(false);
        if (!whole)
            return whole;
        if (pos_ < text_.size())
            return Error{ErrorCode::invalid_argument, "«}» без открывающей «{»"};
        return whole;
    }

private:
    std::string_view text_;
    bool escapes_;
    std::size_t pos_ = 0;

    static void append_all(std::vector<std::string>& results, std::string_view bytes)
    {
        for (auto& r : results)
            r.append(bytes);
    }

    // The alternatives of the text from pos_ up to a "," or "}" of the enclosing group (or the end).
    Result<std::vector<std::string>> sequence(bool in_group)
    {
        // One empty text, not an empty list: appending and multiplying need something to extend,
        // and an empty pattern thus yields one empty alternative.
        std::vector<std::string> results{std::string()};
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (escapes_ && c == '\\') {
                if (pos_ + 1 >= text_.size())
                    return Error{ErrorCode::invalid_argument, "«\\» в конце шаблона"};
                // The backslash stays in the text. If it were dropped here, "\*" would reach the
                // tokenizer as a wildcard.
                append_all(results, text_.substr(pos_, 2));
                pos_ += 2;
            } else if (c == '[') {
                auto end = set_end(pos_);
                if (!end)
                    return end.error();
                // A set is copied whole, so the braces and commas in "[{,}]" neither open nor
                // split a group.
                append_all(results, text_.substr(pos_, *end - pos_));
                pos_ = *end;
            } else if (c == '{') {
                ++pos_;
                std::vector<std::string> choices;
                for (;;) {
                    auto choice = sequence(true);
                    if (!choice)
                        return choice;
                    // Empty choices are dropped: "x{a,}" gives only "xa", and "x{}" leaves no
                    // alternative, so that pattern matches nothing.
                    for (auto& p : *choice)
                        if (!p.empty())
                            choices.push_back(std::move(p));
                    if (pos_ >= text_.size())
                        return Error{ErrorCode::invalid_argument, "незакрытая «{»"};
                    // The inner call leaves its "," or "}" unread. It is consumed here: a comma
                    // goes round for the next choice, a brace ends the group.
                    if (text_[pos_++] == '}')
                        break;
                }
                // Tested before the product is built, so the memory is never claimed. Twelve
                // groups like "{a,b}" give 4096 texts and pass; a thirteenth would give 8192 and
                // is refused.
                if (results.size() * choices.size() > max_alternatives)
                    return Error{ErrorCode::invalid_argument, "слишком много вариантов в «{…}»"};
                std::vector<std::string> product;
                product.reserve(results.size() * choices.size());
                // Each text so far is joined with each choice: "{a,b}{c,d}" gives "ac", "ad",
                // "bc", "bd".
                for (const auto& r : results)
                    for (const auto& choice : choices)
                        product.push_back(r + choice);
                results = std::move(product);
            } else if (in_group && (c == ',' || c == '}')) {
                return results;
            } else if (c == '}') {
                return Error{ErrorCode::invalid_argument, "«}» без открывающей «{»"};
            } else {
                // A comma outside any group also lands here and stands for itself.
                append_all(results, text_.substr(pos_, 1));
                ++pos_;
            }
        }
        return results;
    }

    // The position just past the "]" that closes the set opened at `open`.
    Result<std::size_t> set_end(std::size_t open) const
    {
        // These steps must accept the same sets as Tokenizer::parse_set; otherwise a brace could
        // be read as part of a set in one pass and not in the other.
        std::size_t j = open + 1;
        if (j < text_.size() && (text_[j] == '!' || text_[j] == '^'))
            ++j;
        // A "]" in first place is a member, not the end: for "[]a]" with `open` 0 the result is 4.
        if (j < text_.size() && text_[j] == ']')
            ++j;
        while (j < text_.size() && text_[j] != ']')
            j += (escapes_ && text_[j] == '\\' && j + 1 < text_.size()) ? 2 : 1;
        if (j >= text_.size())
            return Error{ErrorCode::invalid_argument, "незакрытый класс символов «[»"};
        return j + 1;
    }
};

using Op = GlobPattern::Op;
using Token = GlobPattern::Token;

bool is_literal_with_slash(const std::vector<Token>& tokens)
{
    return !tokens.empty() && tokens.back().op == Op::literal && !tokens.back().literal.empty()
           && tokens.back().literal.back() == '/';
}

void drop_trailing_slash(std::vector<Token>& tokens)
{
    tokens.back().literal.pop_back();
    if (tokens.back().literal.empty())
        tokens.pop_back();
}

// Adjacent literal bytes merge into one token. shape_of relies on this to recognise a plain name
// by its single token.
void push_literal(std::vector<Token>& tokens, std::string_view bytes)
{
    if (tokens.empty() || tokens.back().op != Op::literal)
        tokens.push_back(Token{Op::literal, std::string(), 0});
    tokens.back().literal.append(bytes);
}

// Cuts one brace-free alternative into tokens. The sets it parses are appended to the caller's
// list, which may already hold those of earlier alternatives.
class Tokenizer {
public:
    Tokenizer(std::string_view text, bool escapes, std::vector<GlobPattern::CharSet>& sets)
        : s_(text)
        , escapes_(escapes)
        , sets_(sets)
    {
    }

    Result<std::vector<Token>> run()
    {
        std::vector<Token> tokens;
        std::size_t i = 0;
        const std::size_t n = s_.size();
        while (i < n) {
            const char c = s_[i];
            if (escapes_ && c == '\\') {
                // Only one byte is taken after the backslash; the remaining bytes of a longer
                // character follow as ordinary literals into the same token. A trailing backslash
                // was already refused during brace expansion.
                push_literal(tokens, s_.substr(i + 1, 1));
                i += 2;
            } else if (c == '*') {
                std::size_t j = i;
                while (j < n && s_[j] == '*')
                    ++j;
                const bool at_end = j == n;
                const bool before_slash = j < n && s_[j] == '/';
                const bool after_rec = !tokens.empty()
                                       && (tokens.back().op == Op::rec_prefix || tokens.back().op == Op::rec_middle);
                // after_rec counts as a component start because the slash behind that "**" was
                // consumed with it and left no literal to look at.
                const bool component_start = tokens.empty() || is_literal_with_slash(tokens) || after_rec;
                // "**" spans folders only as a whole component. In "a**b" the run falls through to
                // a single star, which stays within one component.
                if (j - i >= 2 && component_start && (at_end || before_slash)) {
                    if (after_rec) {
                        // "**/**": the second one adds nothing, except at the end.
                        if (at_end)
                            tokens.back().op = tokens.back().op == Op::rec_prefix ? Op::rec_all : Op::rec_suffix;
                        else
                            ++j;
                    } else if (tokens.empty()) {
                        if (at_end) {
                            tokens.push_back(Token{Op::rec_all, {}, 0});
                        } else {
                            tokens.push_back(Token{Op::rec_prefix, {}, 0});
                            ++j;
                        }
                    } else {
                        drop_trailing_slash(tokens);
                        if (at_end) {
                            tokens.push_back(Token{Op::rec_suffix, {}, 0});
                        } else {
                            tokens.push_back(Token{Op::rec_middle, {}, 0});
                            ++j;
                        }
                    }
                } else if (tokens.empty() || tokens.back().op != Op::star) {
                    tokens.push_back(Token{Op::star, {}, 0});
                }
                i = j;
            } else if (c == '?') {
                tokens.push_back(Token{Op::any_char, {}, 0});
                ++i;
            } else if (c == '[') {
                auto set = parse_set(i);
                if (!set)
                    return set.error();
                sets_.push_back(std::move(set).value());
                // An index stays valid when the list grows and reallocates; a pointer to the set
                // would not.
                tokens.push_back(Token{Op::set, {}, static_cast<std::uint32_t>(sets_.size() - 1)});
            } else {
                push_literal(tokens, s_.substr(i, 1));
                ++i;
            }
        }
        return tokens;
    }

private:
    std::string_view s_;
    bool escapes_;
    std::vector<GlobPattern::CharSet>& sets_;

    // Reads one whole character, so that ranges compare code points and not bytes, and moves `j`
    // past it. `j` must be inside the text.
    char32_t read_char(std::size_t& j) const
    {
        if (escapes_ && s_[j] == '\\' && j + 1 < s_.size())
            ++j;
        auto ch = text::decode_at(s_, j);
        j += ch.length;
        return ch.value;
    }

    // Starts with `i` on the "[" and moves it past the closing "]" only on success.
    Result<GlobPattern::CharSet> parse_set(std::size_t& i) const
    {
        GlobPattern::CharSet set;
        std::size_t j = i + 1;
        const std::size_t n = s_.size();
        if (j < n && (s_[j] == '!' || s_[j] == '^')) {
            set.negated = true;
            ++j;
        }
        bool first = true;
        for (;;) {
            if (j >= n)
                return Error{ErrorCode::invalid_argument, "незакрытый класс символов «[»"};
            if (s_[j] == ']' && !first)
                break;
            first = false;
            char32_t from = read_char(j);
            // A "-" just before the "]" is a member: "[a-]" holds "a" and "-", while "[a-c]" is a
            // range.
            if (j + 1 < n && s_[j] == '-' && s_[j + 1] != ']') {
                ++j;
                char32_t to = read_char(j);
                if (to < from)
                    return Error{ErrorCode::invalid_argument, "неверный диапазон в классе символов"};
                set.ranges.emplace_back(from, to);
            } else {
                set.ranges.emplace_back(from, from);
            }
        }
        i = j + 1;
        return set;
    }
};

// Sets and "?" need no check here, since the matcher never lets them take a slash.
bool has_slash_or_recursion(const std::vector<Token>& tokens, std::size_t from)
{
    for (std::size_t k = from; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.op == Op::literal && t.literal.find('/') != std::string::npos)
            return true;
        if (t.op == Op::rec_prefix || t.op == Op::rec_middle || t.op == Op::rec_suffix || t.op == Op::rec_all)
            return true;
    }
    return false;
}

GlobPattern::Alternative shape_of(std::vector<Token> tokens)
{
    using Shape = GlobPattern::Shape;
    GlobPattern::Alternative alt;
    if (tokens.empty()) {
        alt.shape = Shape::exact;
        return alt;
    }
    if (tokens.size() == 1 && tokens[0].op == Op::literal) {
        alt.shape = Shape::exact;
        alt.literal = std::move(tokens[0].literal);
        return alt;
    }
    if (tokens.size() == 2 && tokens[0].op == Op::star && tokens[1].op == Op::literal
        && tokens[1].literal.find('/') == std::string::npos) {
        alt.shape = Shape::suffix;
        alt.literal = std::move(tokens[1].literal);
        return alt;
    }
    if (tokens[0].op == Op::rec_prefix && !has_slash_or_recursion(tokens, 1)) {
        tokens.erase(tokens.begin());
        if (tokens.size() == 1 && tokens[0].op == Op::literal) {
            alt.shape = Shape::any_name;
            alt.literal = std::move(tokens[0].literal);
        } else if (tokens.size() == 2 && tokens[0].op == Op::star && tokens[1].op == Op::literal) {
            alt.shape = Shape::any_suffix;
            alt.literal = std::move(tokens[1].literal);
        } else {
            alt.shape = Shape::any_tokens;
            alt.tokens = std::move(tokens);
        }
        return alt;
    }
    alt.shape = Shape::tokens;
    alt.tokens = std::move(tokens);
    return alt;
}

std::string_view last_component(std::string_view path)
{
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Backtracking over the tokens with a memo of failed (token, position) pairs, so no pattern
// costs more than tokens × path length steps.
class TokenMatcher {
public:
    TokenMatcher(const std::vector<Token>& tokens, const std::vector<GlobPattern::CharSet>& sets, std::string_view s)
        : tokens_(tokens)
        , sets_(sets)
        , s_(s)
        , width_(s.size() + 1)
    {
        // The memo is reused by all matchers of a thread to spare an allocation per path. Only one
        // may be in use at a time: constructing another clears the cells and may move them.
        thread_local std::vector<std::uint8_t> buffer;
        // Positions run from 0 to the path length inclusive, and each token has a row of them: 3
        // tokens and a 10-byte path take 4 × 11 = 44 cells.
        const std::size_t cells = (tokens.size() + 1) * width_;
        if (buffer.size() < cells)
            buffer.resize(cells);
        std::fill_n(buffer.begin(), cells, std::uint8_t{0});
        failed_ = buffer.data();
    }

    bool at(std::size_t ti, std::size_t pos)
    {
        // The tokens must use up the whole path; a match of its beginning is not enough.
        if (ti == tokens_.size())
            return pos == s_.size();
        std::uint8_t& seen = failed_[ti * width_ + pos];
        if (seen)
            return false;
        const bool ok = step(ti, pos);
        // Only failures are recorded, since a success ends the whole search at once.
        if (!ok)
            seen = 1;
        return ok;
    }

private:
    const std::vector<Token>& tokens_;
    const std::vector<GlobPattern::CharSet>& sets_;
    std::string_view s_;
    std::size_t width_;
    std::uint8_t* failed_ = nullptr;

    bool step(std::size_t ti, std::size_t pos)
    {
        const Token& t = tokens_[ti];
        const std::size_t n = s_.size();
        switch (t.op) {
        case Op::literal:
            return s_.substr(pos).starts_with(t.literal) && at(ti + 1, pos + t.literal.size());
        case Op::any_char:
        case Op::set: {
            // Checked before the set is consulted, so even a negated set such as "[!a]" does not
            // match a slash.
            if (pos >= n || s_[pos] == '/')
                return false;
            auto ch = text::decode_at(s_, pos);
            if (t.op == Op::set && !sets_[t.set].contains(ch.value))
                return false;
            return at(ti + 1, pos + ch.length);
        }
        case Op::star: {
            std::size_t end = s_.find('/', pos);
            if (end == std::string_view::npos)
                end = n;
            // Runs up to and including `end`, so the star may take nothing or the whole rest of
            // the component.
            for (std::size_t p = pos; p <= end; ++p) {
                // The next token must not start in the middle of a UTF-8 character.
                if (p < n && p > pos && is_continuation(s_[p]))
                    continue;
                if (at(ti + 1, p))
                    return true;
            }
            return false;
        }
        case Op::rec_prefix:
            if (at(ti + 1, pos))
                return true;
            for (std::size_t p = pos; p < n; ++p)
                if (s_[p] == '/' && at(ti + 1, p + 1))
                    return true;
            return false;
        case Op::rec_middle:
            if (pos >= n || s_[pos] != '/')
                return false;
            // The first try is the slash at `pos` itself, which stands for no folder in between.
            for (std::size_t p = pos; p < n; ++p)
                if (s_[p] == '/' && at(ti + 1, p + 1))
                    return true;
            return false;
        case Op::rec_suffix:
            return pos + 1 < n && s_[pos] == '/';
        case Op::rec_all:
            return true;
        }
        return false;
    }
};

}  // namespace

bool GlobPattern::CharSet::contains(char32_t c) const
{
    bool inside = false;
    for (const auto& [from, to] : ranges)
        if (c >= from && c <= to) {
            inside = true;
            break;
        }
    // Negation flips the result: for "[!a-c]", "b" is inside and gives false, "d" gives true.
    return inside != negated;
}

// One faulty alternative fails the whole pattern.
Result<GlobPattern> GlobPattern::compile(std::string_view text, GlobEscapes escapes)
{
    GlobPattern pattern;
    pattern.text_ = std::string(text);
    auto expanded = BraceExpander(text, escapes).run();
    if (!expanded)
        return expanded.error();
    for (const auto& alternative : *expanded) {
        auto tokens = Tokenizer(alternative, escapes == GlobEscapes::yes, pattern.sets_).run();
        if (!tokens)
            return tokens.error();
        pattern.alternatives_.push_back(shape_of(std::move(tokens).value()));
    }
    return pattern;
}

bool GlobPattern::match_tokens(const std::vector<Token>& tokens, std::string_view path) const
{
    TokenMatcher matcher(tokens, sets_, path);
    return matcher.at(0, 0);
}

bool GlobPattern::matches(std::string_view path) const
{
    for (const Alternative& alt : alternatives_) {
        switch (alt.shape) {
        case Shape::exact:
            if (path == alt.literal)
                return true;
            break;
        case Shape::suffix:
            // The star cannot cross a slash, so "*.cpp" refuses "src/a.cpp" although the ending
            // fits.
            if (path.ends_with(alt.literal) && path.find('/') == std::string_view::npos)
                return true;
            break;
        case Shape::any_suffix:
            if (last_component(path).ends_with(alt.literal))
                return true;
            break;
        case Shape::any_name:
            if (last_component(path) == alt.literal)
                return true;
            break;
        case Shape::any_tokens:
            if (match_tokens(alt.tokens, last_component(path)))
                return true;
            break;
        case Shape::tokens:
            if (match_tokens(alt.tokens, path))
                return true;
            break;
        }
    }
    return false;
}

}  // namespace kavra::walk
