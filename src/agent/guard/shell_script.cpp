/*
 * Splits a shell command into simple commands, scans the scripts embedded in them, and gathers the
 * reasons that the checks return. Tokenizer reads the script from left to right and keeps
 * substitutions whole inside the command text. embedded_scripts then takes those substitutions
 * out, and scan_script_fed calls itself on them before it checks the commands of its own level in
 * order, passing along what is known of their standard input. A shared WorkCounter and a depth
 * limit bound the recursion, and running into either yields a reason of its own.
 * analyze_command_measured sets up the shared state and removes repeated reasons.
 */
#include "agent/guard/shell_script.hpp"

#include <array>
#include <unordered_set>

#include "agent/guard/glob_listing.hpp"
#include "agent/guard/paths.hpp"
#include "agent/guard/simple_command.hpp"
#include "agent/guard/words.hpp"
#include "core/text.hpp"

namespace kavra::guard {

namespace {

// Cannot collide with a real position in a command that came through analyze_command_measured,
// which turns away anything above 2^30 bytes.
constexpr std::uint32_t kNoMatch = UINT32_MAX;
// The open quote of $'…', where backslash escapes work.
constexpr char kAnsiQuote = 'a';

// For every "(" of a text, the position of the ")" that closes it, or kNoMatch. Quotes are
// followed as the shell nests them, so a ")" inside quotes closes nothing. One pass.
std::vector<std::uint32_t> match_parentheses(std::string_view text)
{
    // An unclosed "(" keeps kNoMatch, just like a position that holds no "(". For "$(a (b))" the
    // result has match[1] = 7 and match[4] = 6.
    std::vector<std::uint32_t> match(text.size(), kNoMatch);
    // A context that is still open, innermost last. The position is read back for "(" alone, so
    // quotes and backquotes store 0.
    struct Open {
        char kind;
        std::uint32_t position;
    };
    std::vector<Open> open;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // A backslash is plain text in '…' but hides the next character in $'…', so \' does not
        // close the latter.
        if (quote != 0) {
            if (quote == kAnsiQuote && c == '\\')
                ++i;
            else if (c == '\'')
                quote = 0;
            continue;
        }
        const char top = open.empty() ? '\0' : open.back().kind;
        // Inside double quotes a bare "(" or a single quote is plain text; what can open a context
        // here is "$(" or a backquote.
        if (top == '"') {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                open.pop_back();
            } else if (c == '$' && next == '(') {
                // The stored position is that of the "(", not of the "$", because callers look up
                // the parenthesis. The extra step keeps the next round from pushing the same "("
                // again.
                open.push_back({'(', static_cast<std::uint32_t>(i + 1)});
                ++i;
            } else if (c == '`') {
                open.push_back({'`', 0});
            }
            continue;
        }
        if (c == '\\') {
            ++i;
        } else if (c == '$' && next == '\'') {
            quote = kAnsiQuote;
            ++i;
        } else if (c == '\'') {
            quote = '\'';
        } else if (c == '"') {
            open.push_back({'"', 0});
        } else if (c == '`') {
            // A backquote closes a substitution when the innermost context is a backquote; inside
            // a "(" it opens a new one.
            if (top == '`')
                open.pop_back();
            else
                open.push_back({'`', 0});
        } else if (c == '(') {
            open.push_back({'(', static_cast<std::uint32_t>(i)});
        } else if (c == ')' && top == '(') {
            // A ")" counts when "(" is the innermost context; otherwise it is passed over and
            // closes nothing.
            match[open.back().position] = static_cast<std::uint32_t>(i);
            open.pop_back();
        }
    }
    return match;
}

// "((" at `pos` is arithmetic when the inner "(" closes right before the outer one: "(( … ))".
// Otherwise the shell reads it as two nested subshells.
bool is_arithmetic(const std::vector<std::uint32_t>& match, std::size_t pos)
{
    // In "((1+2))" the inner "(" closes at 5 and the outer at 6, so it is arithmetic. In
    // "((a);(b))" they close at 3 and 8, so it is not. A value at pos + 1 also proves that a
    // second "(" stands there.
    return pos + 1 < match.size() && match[pos + 1] != kNoMatch && match[pos] != kNoMatch
        && match[pos] == match[pos + 1] + 1;
}

// Quotes and backslashes are not listed, since a quoted piece continues the same word. Callers
// that care about them test for them separately.
bool ends_word(char c)
{
    return is_shell_blank(c) || std::string_view(";&|()<>").find(c) != std::string_view::npos;
}

// Characters that can change the tokenizer's state, one table per context; runs of other
// characters are copied in one step.
using CharSet = std::array<bool, 256>;
constexpr CharSet char_set(std::string_view characters)
{
    // The index goes through unsigned char because char may be signed, and a byte above 127 would
    // then index before the array.
    CharSet set{};
    for (char c : characters)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}
// A character that step or top_level treats specially outside quotes must be listed here, or
// copy_run would carry it past that treatment. The word "case" needs no entry, because runs are
// copied only once the command has content.
constexpr CharSet kTopLevelStops = char_set("\n\"'#&;<>\\|`($");
constexpr CharSet kDoubleQuoteStops = char_set("\\\"$`");
// Separators such as ";", "|" and newline are absent on purpose: inside a substitution they are
// plain text at this level and split commands when the inner script is scanned.
constexpr CharSet kSubstitutionStops = char_set("$<>\\\"'()`");

// Reads one script and is good for a single run, which moves the result out. It keeps a view of
// the script, so the text must outlive it. i_ is the read position and cur_ the text of the
// command being built; end_command turns cur_ into an entry of commands_.
class Tokenizer {
public:
    Tokenizer(std::string_view script, WorkCounter* counter)
        : s_(script)
        , counter_(counter)
    {
    }

    std::vector<SimpleCommand> run()
    {
        if (counter_ != nullptr)
            counter_->charge(s_.size());
        while (i_ < s_.size())
            step();
        // The last command may have no separator after it and would be lost without this call. If
        // only blanks are left, nothing is added.
        end_command(false);
        // A member is not moved by a plain return, so the move is spelled out to avoid copying the
        // list.
        return std::move(commands_);
    }

private:
    // A here-document whose operator has been read but whose body has not. The body starts after
    // the next newline, and other commands may end before that.
    struct PendingHeredoc {
        std::string delimiter;
        // An index into commands_, not into the script: the slot that the current command takes
        // once end_command appends it.
        std::size_t position;
        bool strip_tabs;
        bool expands;
    };
    // Where the innermost open `case` stands: before its "in", before the pattern of an arm, or
    // among the commands of an arm.
    enum class CasePhase { expect_in, expect_pattern, in_arm };

    // Gives '\0' past the end, so that lookahead needs no bounds check at the call.
    char at(std::size_t pos) const { return pos < s_.size() ? s_[pos] : '\0'; }

    // Copies the characters up to the next one in `stops` (or the end) to the command text.
    // Only called where such characters reach put() unchanged, and with has_content_ set.
    bool copy_run(const CharSet& stops)
    {
        std::size_t end = i_;
        while (end < s_.size() && !stops[static_cast<unsigned char>(s_[end])])
            ++end;
        // Nothing copied means that the character at i_ is itself a stop, and step has to handle
        // it.
        if (end == i_)
            return false;
        cur_.append(s_.substr(i_, end - i_));
        i_ = end;
        return true;
    }

    // Quotes and substitutions nest as in the shell: a "$(" inside "…" opens a command
    // whose own quotes do not close the outer ones. `nesting_` holds the open contexts:
    // '"' for double quotes, '(' for a substitution or a parenthesis inside one, '`' for a
    // backquote substitution. Single quotes (and $'…') hold nothing and live in `quote_`.
    void step()
    {
        // Runs of characters that change nothing are copied at once.
        if (has_content_) {
            // Before the command has content, characters go one at a time: put must set
            // has_content_, and top_level must get to see a leading "case".
            if (quote_ == '\'') {
                const std::size_t close = s_.find('\'', i_);
                const std::size_t end = close == std::string_view::npos ? s_.size() : close;
                // When the closing quote is the current character there is no run to copy, and the
                // code below ends the quote.
                if (end > i_) {
                    cur_.append(s_.substr(i_, end - i_));
                    i_ = end;
                    return;
                }
            } else if (quote_ == 0) {
                // With a `case` open, the top level is not copied in runs, because
                // handle_case_words has to look for "in", "esac" and patterns along the way.
                const char top = nesting_.empty() ? '\0' : nesting_.back();
                if (top == '"') {
                    if (copy_run(kDoubleQuoteStops))
                        return;
                } else if (top == '(' || top == '`') {
                    if (copy_run(kSubstitutionStops))
                        return;
                } else if (cases_.empty() && copy_run(kTopLevelStops)) {
                    return;
                }
            }
        }
        const char c = s_[i_];
        if (quote_ != 0) {
            if (quote_ == kAnsiQuote && c == '\\' && i_ + 1 < s_.size()) {
                put(s_.substr(i_, 2));
                i_ += 2;
                return;
            }
            if (c == '\'')
                quote_ = 0;
            put(c);
            ++i_;
            return;
        }
        const char top = nesting_.empty() ? '\0' : nesting_.back();
        if (top == '"') {
            if (c == '\\' && i_ + 1 < s_.size()) {
                put(s_.substr(i_, 2));
                i_ += 2;
                return;
            }
            // The quotes stay in the command text, since split_words and embedded_scripts read
            // that text again and need them.
            if (c == '"') {
                nesting_.pop_back();
            } else if (c == '$' && at(i_ + 1) == '(') {
                put(s_.substr(i_, 2));
                nesting_.push_back('(');
                i_ += 2;
                return;
            } else if (c == '`') {
                nesting_.push_back('`');
            }
            put(c);
            ++i_;
            return;
        }
        if (c == '$' && at(i_ + 1) == '\'') {
            put(s_.substr(i_, 2));
            quote_ = kAnsiQuote;
            i_ += 2;
            return;
        }
        // The double-quote context has returned by now, so "<(" and ">(" inside "…" stay plain
        // text, while "$(" was handled there.
        if ((c == '$' || c == '<' || c == '>') && at(i_ + 1) == '(') {
            put(s_.substr(i_, 2));
            nesting_.push_back('(');
            i_ += 2;
            return;
        }
        if (top == '(' || top == '`') {
            if (c == '\\' && i_ + 1 < s_.size()) {
                put(s_.substr(i_, 2));
                i_ += 2;
                return;
            }
            if (c == '"') {
                nesting_.push_back('"');
            } else if (c == '\'') {
                quote_ = '\'';
            } else if (c == '(') {
                // Plain parentheses are counted too, so that in "$(a (b))" the first ")" closes
                // the inner one and the substitution ends at the second.
                nesting_.push_back('(');
            } else if (c == ')') {
                if (top == '(')
                    nesting_.pop_back();
            } else if (c == '`') {
                if (top == '`')
                    nesting_.pop_back();
                else
                    nesting_.push_back('`');
            }
            put(c);
            ++i_;
            return;
        }
        top_level(c);
    }

    bool at_command_start() const { return !has_content_; }

    void put(char c)
    {
        // Leading blanks go into cur_ but leave has_content_ false, so an indented "case" still
        // counts as the start of a command.
        has_content_ = has_content_ || !is_shell_blank(c);
        cur_ += c;
    }

    void put(std::string_view text)
    {
        for (char c : text)
            put(c);
    }

    bool at_word_start() const { return cur_.empty() || is_shell_blank(cur_.back()); }

    // The unquoted word that begins here, up to a blank or an operator character.
    std::string_view peek_word() const
    {
        // Quotes and "$" also stop the view, so a caller must check what follows a keyword: for
        // case"x" the view is "case" although the word goes on.
        std::size_t end = i_;
        while (end < s_.size() && !ends_word(s_[end]) && s_[end] != '"' && s_[end] != '\'' && s_[end] != '\\'
               && s_[end] != '`' && s_[end] != '$')
            ++end;
        return s_.substr(i_, end - i_);
    }

    bool comment_starts_here() const
    {
        // In "a#b" the "#" is part of the word. After a separator cur_ has just been cleared, so
        // the empty test covers "a;#b".
        if (cur_.empty() || is_shell_blank(cur_.back()))
            return true;
        // After an operator the shell starts a new word, and "#" there begins a comment.
        const char last = cur_.back();
        // An escaped operator, as in "\(#", is word text, so the "#" after it starts no comment.
        const bool escaped = cur_.size() >= 2 && cur_[cur_.size() - 2] == '\\';
        return !escaped && (last == '(' || last == '<' || last == '>');
    }

    void top_level(char c)
    {
        // Case words are tried before the switch, which would otherwise take the "|" of a pattern
        // for a pipe.
        if (!cases_.empty() && handle_case_words())
            return;
        switch (c) {
        case '\n':
            // The command must be in commands_ before the bodies are read, because a pending
            // here-document refers to it by index.
            end_command(false);
            ++i_;
            read_heredoc_bodies();
            return;
        case '"':
            nesting_.push_back('"');
            break;
        case '\'':
            quote_ = c;
            break;
        case '#':
            if (comment_starts_here()) {
                const std::size_t newline = s_.find('\n', i_);
                // Stops at the newline and not after it, so that the newline still ends the
                // command and starts the pending here-document bodies.
                i_ = newline == std::string_view::npos ? s_.size() : newline;
                return;
            }
            break;
        case '&':
            if (at(i_ + 1) == '&') {
                end_command(false);
                i_ += 2;
                return;
            }
            // "&>", ">&" and "<&" are redirections: in "a 2>&1" the "&" follows a ">" and the
            // command goes on.
            if (at(i_ + 1) == '>' || (!cur_.empty() && (cur_.back() == '<' || cur_.back() == '>')))
                break;
            end_command(false);
            ++i_;
            return;
        case ';':
            if (!cases_.empty() && cases_.back() == CasePhase::in_arm && (at(i_ + 1) == ';' || at(i_ + 1) == '&')) {
                // ";;", ";&" and ";;&" end a case arm; a pattern comes next.
                end_command(false);
                i_ += 2;
                if (at(i_) == '&')
                    ++i_;
                cases_.back() = CasePhase::expect_pattern;
                return;
            }
            end_command(false);
            ++i_;
            return;
        case '<':
            // Tested before "<<", because a here-string has no body. Taking all three characters
            // together also keeps the last two from being read as "<<".
            if (at(i_ + 1) == '<' && at(i_ + 2) == '<') {
                put("<<<");
                i_ += 3;
                return;
            }
            if (at(i_ + 1) == '<') {
                start_heredoc();
                return;
            }
            break;
        case '\\':
            // Keeping the pair together makes an escaped separator or newline part of the command.
            // On a final backslash substr gives one character and i_ ends one past the size, which
            // the loop in run takes as the end.
            put(s_.substr(i_, 2));
            i_ += 2;
            return;
        case '|':
            // ">|" is a redirection that overrides noclobber, not a pipe.
            if (!cur_.empty() && cur_.back() == '>')
                break;
            if (at(i_ + 1) == '|') {
                end_command(false);
                i_ += 2;
                return;
            }
            if (at(i_ + 1) == '&') {
                end_command(true);
                i_ += 2;
                return;
            }
            end_command(true);
            ++i_;
            return;
        case '`':
            nesting_.push_back('`');
            break;
        case '(':
            // If this is not arithmetic, the "(" becomes plain text and reading goes on, so the
            // subshell "(a; b)" is split into "(a" and "b)".
            if (at(i_ + 1) == '(' && try_arithmetic())
                return;
            break;
        default:
            // Tested at the start of a command, so "echo case" opens nothing. The letters are
            // still copied, and the head of the statement becomes a command of its own when "in"
            // arrives.
            if (at_command_start() && peek_word() == "case" && ends_word(at(i_ + 4)))
                cases_.push_back(CasePhase::expect_in);
            break;
        }
        put(c);
        ++i_;
    }

    // Keywords of `case`: "in" after the word, the patterns of the arms, "esac". Returns true
    // when it consumed input.
    bool handle_case_words()
    {
        // For "case $x in a|b) ls;; esac" the recorded commands are "case $x in", the pattern
        // "a|b", "ls" and "esac".
        const char c = s_[i_];
        // A reference into cases_, so it must not be used after the pop_back below.
        CasePhase& phase = cases_.back();
        const bool word_start = at_word_start();
        if (phase == CasePhase::expect_in) {
            // The word-start test keeps the last letters of a word such as "main" from matching.
            if (word_start && peek_word() == "in" && (i_ + 2 >= s_.size() || ends_word(s_[i_ + 2]))) {
                put("in");
                i_ += 2;
                end_command(false);
                phase = CasePhase::expect_pattern;
                return true;
            }
            return false;
        }
        if (!at_command_start())
            return false;
        const std::string_view word = peek_word();
        // Accepted in an arm as well as before a pattern, since the last arm may leave out its
        // ";;".
        if (word == "esac" && (i_ + 4 >= s_.size() || ends_word(s_[i_ + 4]))) {
            cases_.pop_back();
            // Returning false lets top_level copy "esac" as the start of an ordinary command,
            // which may go on with a pipe or a redirection.
            return false;
        }
        if (phase == CasePhase::in_arm)
            return false;
        // Blanks, a ";" and comments before a pattern are left to top_level and do not begin one.
        if (is_shell_blank(c) || c == ';' || (c == '#' && comment_starts_here()))
            return false;
        read_case_pattern();
        phase = CasePhase::in_arm;
        return true;
    }

    // A pattern such as "a|b)" or "(x)": recorded as a command of its own so that its
    // substitutions are scanned, while "|" in it is no pipe.
    void read_case_pattern()
    {
        // The caller has checked at_command_start, so cur_ holds nothing but blanks and no text is
        // lost.
        cur_.clear();
        has_content_ = false;
        std::size_t pos = i_;
        // The optional opening "(" is skipped without counting it, so that its ")" is met at
        // nesting 0 and ends the pattern.
        if (at(pos) == '(')
            ++pos;
        const std::size_t start = pos;
        // Counts parentheses inside the pattern: in "@(a|b))" the first ")" brings it from 1 back
        // to 0 and the second ends the pattern.
        std::size_t nesting = 0;
        while (pos < s_.size()) {
            const char c = s_[pos];
            if (c == '\n')
                break;
            if (c == '\\') {
                pos += 2;
                continue;
            }
            if (c == '\'' || c == '"') {
                std::size_t close = pos + 1;
                // A ")" in quotes does not end the pattern. A backslash hides the next character
                // in double quotes but not in single ones.
                while (close < s_.size() && s_[close] != c) {
                    if (c == '"' && s_[close] == '\\')
                        ++close;
                    ++close;
                }
                pos = close + 1;
                continue;
            }
            if (c == '(') {
                ++nesting;
            } else if (c == ')') {
                if (nesting == 0)
                    break;
                --nesting;
            }
            ++pos;
        }
        // A trailing backslash or an unclosed quote can push pos past the end.
        pos = std::min(pos, s_.size());
        SimpleCommand pattern;
        pattern.text = std::string(kavra::text::trim_blanks(s_.substr(start, pos - start), is_shell_blank));
        pattern.kind = SimpleCommand::Kind::case_pattern;
        if (!pattern.text.empty())
            commands_.push_back(std::move(pattern));
        i_ = pos < s_.size() && s_[pos] == ')' ? pos + 1 : pos;
    }

    bool try_arithmetic()
    {
        // The table is built at the first "((" and then kept, so many of them cost one extra pass
        // over the script and not one each.
        if (!matched_) {
            match_ = match_parentheses(s_);
            matched_ = true;
            if (counter_ != nullptr)
                counter_->charge(s_.size());
        }
        if (!is_arithmetic(match_, i_))
            return false;
        // Only a command that begins with "((" is marked; further along in a command the span is
        // just copied.
        if (at_command_start())
            kind_ = SimpleCommand::Kind::arithmetic;
        const std::size_t close = match_[i_];
        // Copying the span whole keeps its operators from being misread: the "<<" in "((x<<2))"
        // starts no here-document.
        put(s_.substr(i_, close + 1 - i_));
        i_ = close + 1;
        return true;
    }

    void start_heredoc()
    {
        i_ += 2;
        bool strip_tabs = false;
        if (at(i_) == '-') {
            strip_tabs = true;
            ++i_;
        }
        while (at(i_) == ' ' || at(i_) == '\t')
            ++i_;
        // The delimiter without its quoting, as the end line is compared with it. Quoting any part
        // sets `quoted`: <<E"O"F gives EOF and a body that is not expanded.
        std::string delimiter;
        bool quoted = false;
        char quote = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                    ++i_;
                    continue;
                }
                if (quote == '"' && c == '\\' && i_ + 1 < s_.size()) {
                    delimiter += s_[i_ + 1];
                    i_ += 2;
                    continue;
                }
                delimiter += c;
                ++i_;
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
                quoted = true;
                ++i_;
                continue;
            }
            if (c == '\\') {
                quoted = true;
                if (i_ + 1 < s_.size())
                    delimiter += s_[i_ + 1];
                i_ += 2;
                continue;
            }
            if (ends_word(c))
                break;
            delimiter += c;
            ++i_;
        }
        // Written back without dash, blanks or quotes, so "cat << 'EOF'" is stored as "cat <<EOF".
        // known_output counts on this when it passes over words that start with "<<".
        put("<<");
        put(delimiter);
        if (!delimiter.empty())
            pending_.push_back({std::move(delimiter), commands_.size(), strip_tabs, !quoted});
    }

    // Bodies of the pending here-documents, read from i_ (just after a newline). A body ends
    // at a line equal to its delimiter, compared exactly as the shell does (leading tabs
    // removed for "<<-"), or at the end of the script.
    void read_heredoc_bodies()
    {
        // Bodies follow one another in the order of their operators, so the list is worked through
        // from the front.
        for (PendingHeredoc& pending : pending_) {
            std::string body;
            while (i_ < s_.size()) {
                const std::size_t newline = s_.find('\n', i_);
                const std::size_t line_end = newline == std::string_view::npos ? s_.size() : newline;
                const std::string_view line = s_.substr(i_, line_end - i_);
                // Moves past the line before the comparison, so the delimiter line is consumed and
                // does not turn into a command.
                i_ = newline == std::string_view::npos ? s_.size() : newline + 1;
                std::string_view compared = line;
                if (pending.strip_tabs)
                    while (!compared.empty() && compared.front() == '\t')
                        compared.remove_prefix(1);
                if (compared == pending.delimiter)
                    break;
                body.append(line);
                body += '\n';
            }
            if (pending.position < commands_.size()) {
                commands_[pending.position].heredoc = std::move(body);
                commands_[pending.position].expands_heredoc = pending.expands;
            }
        }
        pending_.clear();
    }

    void end_command(bool piped)
    {
        const std::string_view text = kavra::text::trim_blanks(cur_, is_shell_blank);
        // Blank text adds no entry. In "a |", newline, "b" the two commands therefore stay
        // neighbours, and b is still seen as fed by the pipe.
        if (!text.empty()) {
            SimpleCommand command;
            command.text = std::string(text);
            command.piped = piped;
            command.kind = kind_;
            commands_.push_back(std::move(command));
        }
        cur_.clear();
        has_content_ = false;
        // Without this reset the command after an arithmetic one would be marked arithmetic too.
        kind_ = SimpleCommand::Kind::command;
    }

    std::string_view s_;
    WorkCounter* counter_;
    std::size_t i_ = 0;
    std::string cur_;
    bool has_content_ = false;  // cur_ holds something besides blanks
    // 0 outside single quotes, '\'' inside them, and kAnsiQuote inside $'…'.
    char quote_ = 0;
    std::vector<char> nesting_;
    SimpleCommand::Kind kind_ = SimpleCommand::Kind::command;
    std::vector<SimpleCommand> commands_;
    std::vector<PendingHeredoc> pending_;
    // The innermost `case` is last, so a nested one in an arm ends without disturbing the outer
    // phase.
    std::vector<CasePhase> cases_;
    std::vector<std::uint32_t> match_;
    bool matched_ = false;
};

// What a piped command is known to write to the next one.
std::optional<std::string> known_output(const SimpleCommand& command, WorkCounter& counter)
{
    if (!command.piped)
        return std::nullopt;
    const std::vector<Word> words = split_words(command.text, &counter);
    if (words.empty())
        return std::nullopt;
    // Joins the arguments with single blanks and leaves out unquoted words that start with "-":
    // "echo -n a b" gives "a b".
    if (words[0].text == "echo" || words[0].text == "printf") {
        std::string output;
        bool first = true;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i].text.starts_with("-") && !words[i].quoted)
                continue;
            if (!first)
                output += ' ';
            output += words[i].text;
            first = false;
        }
        return output;
    }
    // cat hands on its standard input, so its output is known when it has a here-document and no
    // file operand. Without a here-document the empty optional means unknown.
    if (words[0].text == "cat") {
        for (std::size_t i = 1; i < words.size(); ++i)
            if (!words[i].text.starts_with("<<") && !words[i].text.starts_with("-"))
                return std::nullopt;
        return command.heredoc;
    }
    return std::nullopt;
}

}  // namespace

std::vector<SimpleCommand> split_commands(std::string_view script, WorkCounter* counter)
{
    return Tokenizer(script, counter).run();
}

std::vector<std::string> command_substitutions(std::string_view text, WorkCounter* counter)
{
    std::vector<std::string> texts;
    for (EmbeddedScript& script : embedded_scripts(text, counter))
        texts.push_back(std::move(script.text));
    return texts;
}

std::vector<EmbeddedScript> embedded_scripts(std::string_view text, WorkCounter* counter)
{
    if (counter != nullptr)
        counter->charge(text.size());
    std::vector<EmbeddedScript> found;
    std::vector<std::uint32_t> match;
    // Two flags are enough here, with no stack, because a substitution is jumped over as a whole
    // and its own quotes do not reach them.
    bool single = false;
    bool dbl = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' && !single) {
            dbl = !dbl;
        } else if (c == '\'' && !dbl && !single && i > 0 && text[i - 1] == '$') {
            // $'…': skip to its closing quote, stepping over backslash escapes.
            std::size_t close = i + 1;
            while (close < text.size() && text[close] != '\'')
                close += text[close] == '\\' ? 2 : 1;
            i = close + 1;
            continue;
        } else if (c == '\'' && !dbl) {
            single = !single;
        } else if (c == '\\' && !single) {
            i += 2;
            continue;
        } else if (c == '(' && i > 0 && !single) {
            const char prev = text[i - 1];
            if (prev == '$' || ((prev == '<' || prev == '>') && !dbl)) {
                // The text holds at least one character here, so an empty table means that it has
                // not been built yet.
                if (match.empty()) {
                    match = match_parentheses(text);
                    if (counter != nullptr)
                        counter->charge(text.size());
                }
                if (prev == '$' && is_arithmetic(match, i)) {
                    // Arithmetic holds no command of its own; substitutions inside it are
                    // found as the reading goes on.
                    i += 2;
                    continue;
                }
                // An unclosed substitution runs to the end of the text, so its content is still
                // scanned.
                const std::size_t close = match[i] == kNoMatch ? text.size() : match[i];
                // For "$(ls)" i is 1 and close is 4, so the two characters from 2 on are taken. A
                // substitution nested in that text is not listed here; it turns up when the text
                // itself is scanned.
                found.push_back({std::string(text.substr(i + 1, close - i - 1)), prev != '$'});
                single = false;
                i = close + 1;
                continue;
            }
        } else if (c == '`' && !single) {
            const std::size_t close = text.find('`', i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            found.push_back({std::string(text.substr(i + 1, end - i - 1)), false});
            single = false;
            i = end + 1;
            continue;
        }
        ++i;
    }
    return found;
}

namespace {

// `streamed`: the script's commands read a stream the analysis does not see unless a
// here-document or a pipe inside it feeds them (the commands of a process substitution).
std::vector<std::string> scan_script_fed(std::string_view script, ShellScan& scan, bool streamed)
{
    // Both limits are tested before any splitting and return a reason, so a script that was not
    // scanned does not look like one without findings.
    if (scan.depth() > kMaxNestingDepth)
        return {std::string(kTooDeepReason)};
    WorkCounter& counter = scan.counter();
    if (counter.exhausted())
        return {std::string(kTooComplexReason)};
    const std::vector<SimpleCommand> commands = split_commands(script, &counter);

    std::vector<std::string> reasons;
    for (const SimpleCommand& command : commands) {
        std::vector<EmbeddedScript> embedded = embedded_scripts(command.text, &counter);
        // A body is searched for substitutions only if its delimiter was unquoted, since the shell
        // leaves a quoted one as it is.
        if (command.heredoc && command.expands_heredoc)
            for (EmbeddedScript& inner : embedded_scripts(*command.heredoc, &counter))
                embedded.push_back(std::move(inner));
        for (const EmbeddedScript& inner : embedded) {
            ShellScan nested = scan.nested();
            // Commands of a process substitution start out with an unseen stream as their input;
            // those of "$(…)" and backquotes do not.
            append(reasons, scan_script_fed(inner.text, nested, inner.process));
        }
    }

    std::optional<std::string> previous_output;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const SimpleCommand& command = commands[i];
        // The sources override one another in this order: the outer stream, then a pipe, then the
        // command's own here-document.
        StdinFeed feed;
        if (streamed)
            feed.kind = StdinFeed::Kind::piped;
        if (command.heredoc) {
            feed = {StdinFeed::Kind::text, *command.heredoc};
        } else if (i > 0 && commands[i - 1].piped) {
            // For "echo ls | sh" the text "ls" is known and goes to the check of sh; with an
            // unknown producer the feed is just marked as piped.
            if (previous_output)
                feed = {StdinFeed::Kind::text, std::move(*previous_output)};
            else
                feed.kind = StdinFeed::Kind::piped;
        }
        append(reasons, check_simple_command(command, feed, scan));
        // Comes after the check, which still needed the output of the command before. It also
        // refills the optional that may have been moved from above.
        previous_output = known_output(command, counter);
    }
    // The work can run out partway through this level, after the test at the top, so it is
    // reported here as well.
    if (counter.exhausted())
        reasons.emplace_back(kTooComplexReason);
    return reasons;
}

}  // namespace

std::vector<std::string> scan_script(std::string_view script, ShellScan& scan)
{
    // The outermost script does not count as reading an unseen stream.
    return scan_script_fed(script, scan, false);
}

CommandAnalysis analyze_command_measured(std::string_view command, const GuardContext& context)
{
    // Positions are kept in 32 bits; no real command comes near this.
    constexpr std::size_t kMaxCommandBytes = std::size_t{1} << 30;
    if (command.size() > kMaxCommandBytes)
        return {{std::string(kTooComplexReason)}, 0};
    WorkCounter counter(command.size());
    // The scan is given the addresses of both objects, so they are declared first and outlive it.
    LinkCache links;
    FolderListings listings;
    ShellScan scan(context, counter, &links, &listings);
    std::vector<std::string> all = scan_script(command, scan);
    CommandAnalysis result;
    std::unordered_set<std::string> seen;
    for (std::string& reason : all)
        if (seen.insert(reason).second)
            result.reasons.push_back(std::move(reason));
    result.work = counter.work();
    return result;
}

std::vector<std::string> analyze_command(std::string_view command, const GuardContext& context)
{
    return analyze_command_measured(command, context).reasons;
}

}  // namespace kavra::guard
