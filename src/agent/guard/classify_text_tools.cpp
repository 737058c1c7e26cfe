#include "agent/guard/classify_families.hpp"

#include <algorithm>
#include <array>

#include "agent/guard/arguments.hpp"
#include "agent/guard/shell_paths.hpp"
#include "agent/guard/words.hpp"

// awk and sed are text filters, but their programs can run commands and write files. The
// programs are read by two small lexers, each one walk over the text, that keep strings,
// regular expressions, comments and inserted text out of the code.
namespace kavra::guard::classify {

namespace {

constexpr std::string_view kTextToolRunsCommands = "скрипт запускает другие команды";

// --- command lines ---------------------------------------------------------------------------

enum class TextToolOption {
    flag,
    value,           // takes a value that does not matter here
    optional_value,  // takes a value only when attached: "-Lfatal", "--lint=fatal"
    program_text,    // gawk -e, sed -e
    program_file,    // -f: a program file, not read
    exec_file,       // gawk -E: a program file, and the last option
    include,         // gawk -i: a source file, not read
    load,            // gawk -l: a shared library
    output_file,     // gawk -d, -o, -p: an attached file, else the default one
    sandbox,         // gawk -S, sed --sandbox
    in_place,        // sed -i: an attached backup suffix
    implementation,  // awk -W: names another option in its value
};

struct TextToolSwitch {
    char letter;  // '\0' for a long option only
    std::string_view name;
    TextToolOption kind;
    std::string_view default_file = {};
};

// gawk(1), with mawk(1)'s -W; the POSIX -f, -F and -v are common to every awk.
constexpr std::array kAwkSwitches = std::to_array<TextToolSwitch>({
    {'f', "file", TextToolOption::program_file},
    {'F', "field-separator", TextToolOption::value},
    {'v', "assign", TextToolOption::value},
    {'b', "characters-as-bytes", TextToolOption::flag},
    {'c', "traditional", TextToolOption::flag},
    {'C', "copyright", TextToolOption::flag},
    {'d', "dump-variables", TextToolOption::output_file, "awkvars.out"},
    {'D', "debug", TextToolOption::optional_value},
    {'e', "source", TextToolOption::program_text},
    {'E', "exec", TextToolOption::exec_file},
    {'g', "gen-pot", TextToolOption::flag},
    {'h', "help", TextToolOption::flag},
    {'i', "include", TextToolOption::include},
    {'I', "trace", TextToolOption::flag},
    {'k', "csv", TextToolOption::flag},
    {'l', "load", TextToolOption::load},
    {'L', "lint", TextToolOption::optional_value},
    {'M', "bignum", TextToolOption::flag},
    {'n', "non-decimal-data", TextToolOption::flag},
    {'N', "use-lc-numeric", TextToolOption::flag},
    {'o', "pretty-print", TextToolOption::output_file, "awkprof.out"},
    {'O', "optimize", TextToolOption::flag},
    {'p', "profile", TextToolOption::output_file, "awkprof.out"},
    {'P', "posix", TextToolOption::flag},
    {'r', "re-interval", TextToolOption::flag},
    {'s', "no-optimize", TextToolOption::flag},
    {'S', "sandbox", TextToolOption::sandbox},
    {'t', "lint-old", TextToolOption::flag},
    {'V', "version", TextToolOption::flag},
    {'W', "", TextToolOption::implementation},
});

// sed(1) and `sed --help` of GNU sed.
constexpr std::array kSedSwitches = std::to_array<TextToolSwitch>({
    {'n', "quiet", TextToolOption::flag},
    {'\0', "silent", TextToolOption::flag},
    {'\0', "debug", TextToolOption::flag},
    {'e', "expression", TextToolOption::program_text},
    {'f', "file", TextToolOption::program_file},
    {'\0', "follow-symlinks", TextToolOption::flag},
    {'i', "in-place", TextToolOption::in_place},
    {'l', "line-length", TextToolOption::value},
    {'\0', "posix", TextToolOption::flag},
    {'E', "regexp-extended", TextToolOption::flag},
    {'r', "", TextToolOption::flag},
    {'s', "separate", TextToolOption::flag},
    {'\0', "sandbox", TextToolOption::sandbox},
    {'u', "unbuffered", TextToolOption::flag},
    {'z', "null-data", TextToolOption::flag},
    {'\0', "zero-terminated", TextToolOption::flag},
    {'b', "binary", TextToolOption::flag},
    {'\0', "help", TextToolOption::flag},
    {'\0', "version", TextToolOption::flag},
});

bool text_tool_needs_value(TextToolOption kind)
{
    switch (kind) {
    case TextToolOption::value:
    case TextToolOption::program_text:
    case TextToolOption::program_file:
    case TextToolOption::exec_file:
    case TextToolOption::include:
    case TextToolOption::load:
    case TextToolOption::implementation:
        return true;
    default:
        return false;
    }
}

// The option a long name stands for: the exact name, else the only one it abbreviates, as
// getopt_long reads it. Nothing for an unknown or ambiguous name.
const TextToolSwitch* long_text_tool_switch(std::string_view name, std::span<const TextToolSwitch> table)
{
    if (name.empty())
        return nullptr;
    const TextToolSwitch* found = nullptr;
    for (const TextToolSwitch& option : table) {
        if (option.name == name)
            return &option;
        if (option.name.starts_with(name)) {
            if (found != nullptr)
                return nullptr;
            found = &option;
        }
    }
    return found;
}

const TextToolSwitch* short_text_tool_switch(char letter, std::span<const TextToolSwitch> table)
{
    for (const TextToolSwitch& option : table)
        if (option.letter == letter)
            return &option;
    return nullptr;
}

struct TextToolUse {
    const TextToolSwitch* option;
    std::string written;  // the option as written, without its value
    std::optional<std::string_view> value;
};

struct TextToolLine {
    std::vector<TextToolUse> uses;
    std::vector<std::string_view> operands;
};

// The options and operands as getopt reads them. awk ends its options at the program text
// (`stop_at_operand`); GNU sed takes options anywhere before "--".
TextToolLine read_text_tool_line(std::span<const std::string> arguments, std::span<const TextToolSwitch> table,
                                 bool stop_at_operand)
{
    TextToolLine line;
    bool options_done = false;
    std::size_t i = 0;
    const auto next_argument = [&]() -> std::optional<std::string_view> {
        if (i + 1 < arguments.size())
            return std::string_view(arguments[++i]);
        return std::nullopt;
    };
    // "-W name[=value]" is gawk's spelling of "--name[=value]"; mawk reads a list of its own
    // words, where "exec" (or a prefix of it) takes the program file from the next argument.
    const auto add_implementation = [&](std::string_view text) {
        const std::size_t equals = text.find('=');
        const TextToolSwitch* named = long_text_tool_switch(text.substr(0, equals), table);
        if (named != nullptr && named->kind != TextToolOption::implementation) {
            TextToolUse use{named, "-W", std::nullopt};
            if (equals != std::string_view::npos)
                use.value = text.substr(equals + 1);
            else if (text_tool_needs_value(named->kind))
                use.value = next_argument();
            options_done = named->kind == TextToolOption::exec_file;
            line.uses.push_back(std::move(use));
            return;
        }
        const TextToolSwitch* exec = long_text_tool_switch("exec", table);
        while (!text.empty() && exec != nullptr) {
            const std::size_t comma = text.find(',');
            const std::string_view word = text.substr(0, std::min(comma, text.find('=')));
            if (!word.empty() && std::string_view("exec").starts_with(word)) {
                line.uses.push_back({exec, "-W", next_argument()});
                options_done = true;
                return;
            }
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        }
    };

    for (; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (options_done || argument.size() < 2 || argument[0] != '-') {
            line.operands.push_back(argument);
            options_done = options_done || stop_at_operand;
            continue;
        }
        if (argument == "--") {
            options_done = true;
            continue;
        }
        if (argument.starts_with("--")) {
            const std::string_view body = argument.substr(2);
            const std::size_t equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            const TextToolSwitch* option = long_text_tool_switch(name, table);
            if (option == nullptr)
                continue;
            TextToolUse use{option, "--" + std::string(name), std::nullopt};
            if (equals != std::string_view::npos)
                use.value = body.substr(equals + 1);
            else if (text_tool_needs_value(option->kind))
                use.value = next_argument();
            options_done = option->kind == TextToolOption::exec_file;
            line.uses.push_back(std::move(use));
            continue;
        }
        for (std::size_t pos = 1; pos < argument.size(); ++pos) {
            const TextToolSwitch* option = short_text_tool_switch(argument[pos], table);
            if (option == nullptr)
                continue;
            const std::string_view rest = argument.substr(pos + 1);
            TextToolUse use{option, std::string("-") + argument[pos], std::nullopt};
            if (text_tool_needs_value(option->kind))
                use.value = rest.empty() ? next_argument() : std::optional<std::string_view>(rest);
            else if (!rest.empty() && option->kind != TextToolOption::flag && option->kind != TextToolOption::sandbox)
                use.value = rest;
            const bool ends_cluster = option->kind != TextToolOption::flag && option->kind != TextToolOption::sandbox;
            if (option->kind == TextToolOption::implementation) {
                if (use.value)
                    add_implementation(*use.value);
            } else {
                options_done = option->kind == TextToolOption::exec_file;
                line.uses.push_back(std::move(use));
            }
            if (ends_cluster)
                break;
        }
    }
    return line;
}

bool reads_program_from_stdin(std::string_view file)
{
    return file == "-" || file == "/dev/stdin";
}

template<typename ProgramReason>
Reason stdin_program_reason(const CommandView& view, ProgramReason program_reason)
{
    if (view.feed.kind == StdinFeed::Kind::text)
        return program_reason(view.feed.text, view.scan);
    return stdin_script_reason(view.feed);
}

// --- awk programs ------------------------------------------------------------------------------

bool is_awk_name_start(char c)
{
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_awk_name_char(char c)
{
    return is_awk_name_start(c) || (c >= '0' && c <= '9');
}

// Keywords after which an expression begins, so that a "/" there opens a regular expression.
constexpr std::array<std::string_view, 7> kAwkExpressionKeywords = {"print", "printf", "return", "case",
                                                                    "do",    "else",   "in"};

// The end of the string literal that opens at `pos`: past the closing quote, or at the
// newline or end that leaves it unterminated.
std::size_t awk_string_end(std::string_view text, std::size_t pos)
{
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
            continue;
        }
        if (text[pos] == '"')
            return pos + 1;
        if (text[pos] == '\n')
            return pos;
    }
    return text.size();
}

// The end of the regular expression that opens at `pos`; a "/" inside a bracket expression
// does not close it, as in gawk and mawk.
std::size_t awk_regex_end(std::string_view text, std::size_t pos)
{
    // A regular expression never runs past its line, so every search below stops there.
    const std::size_t line_end = std::min(text.find('\n', pos), text.size());
    bool in_bracket = false;
    for (++pos; pos < line_end; ++pos) {
        const char c = text[pos];
        if (c == '\\') {
            ++pos;
            continue;
        }
        if (in_bracket) {
            if (c == '[' && pos + 1 < line_end && text[pos + 1] == ':') {
                const std::size_t close = text.substr(0, line_end).find(":]", pos + 2);
                if (close == std::string_view::npos)
                    return line_end;
                pos = close + 1;
            } else if (c == ']') {
                in_bracket = false;
            }
            continue;
        }
        if (c == '[') {
            in_bracket = true;
            if (pos + 1 < line_end && text[pos + 1] == '^')
                ++pos;
            if (pos + 1 < line_end && text[pos + 1] == ']')
                ++pos;
            continue;
        }
        if (c == '/')
            return pos + 1;
    }
    return std::min(pos, line_end);
}

// The value of an expression that is one string literal, perhaps in parentheses.
std::optional<std::string> awk_literal_value(std::string_view expression)
{
    while (expression.size() >= 2 && expression.front() == '(' && expression.back() == ')')
        expression = trim_white_space(expression.substr(1, expression.size() - 2));
    if (expression.empty() || expression.front() != '"' || awk_string_end(expression, 0) != expression.size()
        || expression.size() < 2 || expression.back() != '"')
        return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i + 1 < expression.size(); ++i) {
        char c = expression[i];
        if (c == '\\' && i + 2 < expression.size()) {
            c = expression[++i];
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
        }
        value += c;
    }
    return value;
}

// One walk over an awk program. A "|" that is not "||" is a pipe from or to a command (awk
// has no other use for it), `system` is the shell, gawk's @load is native code; ">" and ">>"
// redirect the output of print and printf only at the statement's own parenthesis level, and
// compare everywhere else.
class AwkProgramScan {
public:
    AwkProgramScan(std::string_view text, ShellScan& scan) : text_(text), scan_(scan) {}

    Reason run()
    {
        scan_.counter().charge(text_.size());
        // Every judged file charges the shared counter; once it runs out the analysis as a
        // whole answers that the command is too complex.
        while (pos_ < text_.size()) {
            if (scan_.counter().exhausted())
                return std::nullopt;
            if (auto reason = step())
                return reason;
        }
        return end_print(text_.size());
    }

private:
    Reason step()
    {
        const char c = text_[pos_];
        const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++pos_;
            return std::nullopt;
        }
        if (c == '\\') {
            pos_ += 2;  // a continued line, or a stray escape
            return std::nullopt;
        }
        if (c == '\n') {
            Reason reason;
            if (in_print_ && depth_ == print_depth_ && !continues_)
                reason = end_print(pos_);
            ++pos_;
            operand_ = false;
            return reason;
        }
        if (c == '#') {
            const std::size_t end = text_.find('\n', pos_);
            pos_ = end == std::string_view::npos ? text_.size() : end;
            return std::nullopt;
        }
        const bool was_operand = operand_;
        continues_ = false;
        operand_ = false;
        if (c == '"') {
            pos_ = awk_string_end(text_, pos_);
            operand_ = true;
            return std::nullopt;
        }
        if (c == '/' && !was_operand) {
            pos_ = awk_regex_end(text_, pos_);
            operand_ = true;
            return std::nullopt;
        }
        if (is_awk_name_start(c))
            return name();
        if ((c >= '0' && c <= '9') || (c == '.' && next >= '0' && next <= '9')) {
            while (pos_ < text_.size() && (is_awk_name_char(text_[pos_]) || text_[pos_] == '.'))
                ++pos_;
            operand_ = true;
            return std::nullopt;
        }
        switch (c) {
        case '@':
            ++pos_;
            if (text_.substr(pos_).starts_with("load")
                && (pos_ + 4 >= text_.size() || !is_awk_name_char(text_[pos_ + 4])))
                return std::string(kTextToolRunsCommands);
            return std::nullopt;
        case '(':
        case '[':
            ++depth_;
            break;
        case ')':
        case ']':
            operand_ = true;
            if (depth_ > 0)
                --depth_;
            if (in_print_ && depth_ < print_depth_) {
                const std::size_t end = pos_;
                ++pos_;
                return end_print(end);
            }
            break;
        case '{':
        case '}':
        case ';':
            if (in_print_ && (c != ';' || depth_ == print_depth_)) {
                const std::size_t end = pos_;
                ++pos_;
                continues_ = c == '{';
                return end_print(end);
            }
            continues_ = c == '{';
            break;
        case '|':
            if (next != '|')
                return std::string(kTextToolRunsCommands);
            ++pos_;
            continues_ = true;
            break;
        case '&':
            if (next == '&')
                ++pos_;
            continues_ = true;
            break;
        case ',':
            continues_ = true;
            break;
        case '+':
        case '-':
            if (next == c) {
                ++pos_;
                operand_ = true;
            }
            break;
        case '>':
            if (next == '=') {
                ++pos_;
            } else if (in_print_ && depth_ == print_depth_ && !target_) {
                if (next == '>')
                    ++pos_;
                target_ = pos_ + 1;
                continues_ = true;
            }
            break;
        default:
            break;
        }
        ++pos_;
        return std::nullopt;
    }

    Reason name()
    {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_awk_name_char(text_[pos_]))
            ++pos_;
        const std::string_view word = text_.substr(start, pos_ - start);
        if (word == "system")
            return std::string(kTextToolRunsCommands);
        // No file expression goes on past an `else`.
        if (word == "else" && in_print_ && depth_ == print_depth_)
            if (auto reason = end_print(start))
                return reason;
        if (word == "print" || word == "printf") {
            if (auto reason = end_print(start))
                return reason;
            in_print_ = true;
            print_depth_ = depth_;
            target_.reset();
        }
        operand_ = !is_one_of(word, kAwkExpressionKeywords);
        continues_ = word == "do" || word == "else";
        return std::nullopt;
    }

    // The print statement ends at `end`: the reason of the file its output goes to.
    Reason end_print(std::size_t end)
    {
        const bool was_print = in_print_;
        in_print_ = false;
        if (!was_print || !target_)
            return std::nullopt;
        const std::string_view expression = trim_white_space(text_.substr(*target_, end - *target_));
        target_.reset();
        if (auto path = awk_literal_value(expression))
            return output_target_reason(*path, scan_);
        // A file named by a variable or a field is known only when the program runs.
        return "запись за пределами папки проекта (" + std::string(expression) + ")";
    }

    std::string_view text_;
    ShellScan& scan_;
    std::size_t pos_ = 0;
    int depth_ = 0;          // parentheses and brackets
    bool operand_ = false;   // the last token ends an operand, so "/" divides
    bool continues_ = false; // the last token lets a statement go on over a newline
    bool in_print_ = false;
    int print_depth_ = 0;
    std::optional<std::size_t> target_;  // where the file expression of a redirection begins
};

Reason awk_program_reason(std::string_view program, ShellScan& scan)
{
    return AwkProgramScan(program, scan).run();
}

bool is_awk_assignment(std::string_view operand)
{
    const std::size_t equals = operand.find('=');
    if (equals == std::string_view::npos || equals == 0 || !is_awk_name_start(operand[0]))
        return false;
    for (std::size_t i = 1; i < equals; ++i)
        if (!is_awk_name_char(operand[i]))
            return false;
    return true;
}

// --- sed programs ------------------------------------------------------------------------------

bool is_sed_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// A bracket expression opening at `pos`: the position past its "]", or nothing when it runs
// past the line. Inside it the delimiter and a backslash are plain characters, and "[:", "[."
// and "[=" run to their own closing pair, as GNU sed reads them.
std::optional<std::size_t> sed_bracket_end(std::string_view text, std::size_t pos)
{
    ++pos;
    if (pos < text.size() && text[pos] == '^')
        ++pos;
    if (pos < text.size() && text[pos] == ']')
        ++pos;
    while (pos < text.size() && text[pos] != '\n') {
        const char c = text[pos];
        if (c == ']')
            return pos + 1;
        if (c == '[' && pos + 1 < text.size() && (text[pos + 1] == '.' || text[pos + 1] == ':' || text[pos + 1] == '=')) {
            const char closing[] = {text[pos + 1], ']', '\0'};
            const std::size_t close = text.find(closing, pos + 2);
            if (close == std::string_view::npos || text.substr(pos, close - pos).find('\n') != std::string_view::npos)
                return std::nullopt;
            pos = close + 2;
            continue;
        }
        ++pos;
    }
    return std::nullopt;
}

// The position past the delimiter that closes the text starting at `pos`, or nothing when the
// text is unterminated. A backslash hides the next character (a newline too); a regular
// expression also hides the delimiter inside a bracket expression.
std::optional<std::size_t> sed_delimited_end(std::string_view text, std::size_t pos, char delimiter, bool regex)
{
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == delimiter)
            return pos + 1;
        if (c == '\n')
            return std::nullopt;
        if (c == '\\') {
            pos += 2;
            continue;
        }
        if (c == '[' && regex) {
            const std::optional<std::size_t> end = sed_bracket_end(text, pos);
            if (!end)
                return std::nullopt;
            pos = *end;
            continue;
        }
        ++pos;
    }
    return std::nullopt;
}

// One walk over a GNU sed program. Any text sed would reject ends the walk without a reason:
// sed runs nothing of a program it cannot compile.
class SedProgramScan {
public:
    SedProgramScan(std::string_view text, ShellScan& scan) : text_(text), scan_(scan) {}

    Reason run()
    {
        scan_.counter().charge(text_.size());
        while (true) {
            while (pos_ < text_.size() && (is_sed_blank(text_[pos_]) || text_[pos_] == ';' || text_[pos_] == '\n'))
                ++pos_;
            if (pos_ >= text_.size() || scan_.counter().exhausted())
                return std::nullopt;
            rejected_ = true;
            if (!address())
                return std::nullopt;
            skip_blanks();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                skip_blanks();
                if (!address())
                    return std::nullopt;
                skip_blanks();
            }
            while (pos_ < text_.size() && (text_[pos_] == '!' || is_sed_blank(text_[pos_])))
                ++pos_;
            if (pos_ >= text_.size())
                return std::nullopt;
            Outcome outcome = command(text_[pos_++]);
            rejected_ = !outcome.valid;
            if (outcome.reason || !outcome.valid)
                return std::move(outcome.reason);
        }
    }

    // True when the walk stopped at text sed would reject.
    bool rejected() const { return rejected_; }

private:
    struct Outcome {
        bool valid = true;
        Reason reason;
    };

    void skip_blanks()
    {
        while (pos_ < text_.size() && is_sed_blank(text_[pos_]))
            ++pos_;
    }

    void skip_digits()
    {
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
    }

    // The rest of the line: the file of r, R, w and W and of the w flag, the command of e.
    std::string_view rest_of_line()
    {
        skip_blanks();
        const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
        const std::string_view rest = text_.substr(pos_, end - pos_);
        pos_ = end;
        return rest;
    }

    // An optional address: a line number (with "~step"), "$", "+N" or "~N" after a comma, or a
    // regular expression between slashes or "\c…c" with its I and M flags. False when sed
    // would reject it.
    bool address()
    {
        if (pos_ >= text_.size())
            return true;
        const char c = text_[pos_];
        if ((c >= '0' && c <= '9') || c == '+' || c == '~') {
            ++pos_;
            skip_digits();
            if (pos_ < text_.size() && text_[pos_] == '~') {
                ++pos_;
                skip_digits();
            }
            return true;
        }
        if (c == '$') {
            ++pos_;
            return true;
        }
        if (c != '/' && c != '\\')
            return true;
        char delimiter = '/';
        if (c == '\\') {
            if (pos_ + 1 >= text_.size() || text_[pos_ + 1] == '\n' || text_[pos_ + 1] == '\\')
                return false;
            delimiter = text_[++pos_];
        }
        const std::optional<std::size_t> end = sed_delimited_end(text_, pos_ + 1, delimiter, true);
        if (!end)
            return false;
        pos_ = *end;
        while (pos_ < text_.size() && (text_[pos_] == 'I' || text_[pos_] == 'M'))
            ++pos_;
        return true;
    }

    // A label of ":", b, t and T (and the version of v) ends at a blank, ";", "#" or "}".
    void label()
    {
        skip_blanks();
        while (pos_ < text_.size() && !is_sed_blank(text_[pos_]) && text_[pos_] != '\n' && text_[pos_] != ';'
               && text_[pos_] != '#' && text_[pos_] != '}')
            ++pos_;
    }

    // The text of a, i and c runs to the first newline that no backslash hides, in both the
    // "a\" and the one-line form.
    void inserted_text()
    {
        skip_blanks();
        while (pos_ < text_.size() && text_[pos_] != '\n')
            pos_ += text_[pos_] == '\\' ? 2 : 1;
        pos_ = std::min(pos_, text_.size());
    }

    Reason written_file()
    {
        const std::string_view file = trim_white_space(rest_of_line());
        if (file.empty())
            return std::nullopt;
        return output_target_reason(file, scan_);
    }

    Outcome command(char name)
    {
        switch (name) {
        case '{':
        case '}':
        case '=':
        case 'd':
        case 'D':
        case 'F':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'x':
        case 'z':
            return {};
        case '#':
            rest_of_line();
            return {};
        case 'l':
        case 'L':
        case 'q':
        case 'Q':
            skip_blanks();
            skip_digits();
            return {};
        case ':':
        case 'b':
        case 't':
        case 'T':
        case 'v':
            label();
            return {};
        case 'a':
        case 'i':
        case 'c':
            inserted_text();
            return {};
        case 'r':
        case 'R':
            rest_of_line();
            return {};
        case 'w':
        case 'W':
            return {true, written_file()};
        case 'e':
            return {true, std::string(kTextToolRunsCommands)};
        case 's':
            return substitution();
        case 'y':
            return transliteration();
        default:
            return {false, std::nullopt};
        }
    }

    // The delimiter and the two delimited texts of s and y; false when sed would reject them.
    bool delimited_texts(bool regex_first)
    {
        if (pos_ >= text_.size() || text_[pos_] == '\n')
            return false;
        const char delimiter = text_[pos_++];
        for (bool regex : {regex_first, false}) {
            const std::optional<std::size_t> end = sed_delimited_end(text_, pos_, delimiter, regex);
            if (!end)
                return false;
            pos_ = *end;
        }
        return true;
    }

    Outcome transliteration()
    {
        return {delimited_texts(false), std::nullopt};
    }

    // s/regex/replacement/flags: blanks may stand between the flags; the w flag takes the rest
    // of the line as its file.
    Outcome substitution()
    {
        if (!delimited_texts(true))
            return {false, std::nullopt};
        while (pos_ < text_.size()) {
            const char flag = text_[pos_];
            if (flag == '\n' || flag == ';' || flag == '}' || flag == '#')
                return {};
            ++pos_;
            if (flag == 'e')
                return {true, std::string(kTextToolRunsCommands)};
            if (flag == 'w')
                return {true, written_file()};
            if (!is_sed_blank(flag) && std::string_view("gpiImM0123456789").find(flag) == std::string_view::npos)
                return {false, std::nullopt};
        }
        return {};
    }

    std::string_view text_;
    ShellScan& scan_;
    std::size_t pos_ = 0;
    bool rejected_ = false;
};

Reason sed_program_reason(std::string_view program, ShellScan& scan)
{
    return SedProgramScan(program, scan).run();
}

}  // namespace

Reason classify_awk(const CommandView& view)
{
    const TextToolLine line = read_text_tool_line(view.arguments, kAwkSwitches, true);
    // gawk refuses system(), pipes, redirections and extensions in its sandbox; other awks
    // reject or ignore the option, so only gawk is trusted with it.
    bool sandbox = false;
    bool program_from_option = false;
    bool in_place = false;
    for (const TextToolUse& use : line.uses) {
        const TextToolOption kind = use.option->kind;
        sandbox = sandbox || (kind == TextToolOption::sandbox && view.name == "gawk");
        program_from_option = program_from_option || kind == TextToolOption::program_text
                              || kind == TextToolOption::program_file || kind == TextToolOption::exec_file;
        // gawk's inplace extension writes the result back into every input file.
        if (kind == TextToolOption::include && use.value) {
            const std::string_view included = use.value->substr(use.value->rfind('/') + 1);
            in_place = in_place || included == "inplace" || included == "inplace.awk";
        }
    }
    if (!sandbox) {
        for (const TextToolUse& use : line.uses)
            if (use.option->kind == TextToolOption::load)
                return program_option_reason(use.written);
        for (const TextToolUse& use : line.uses) {
            if (!use.value)
                continue;
            Reason reason;
            if (use.option->kind == TextToolOption::program_text)
                reason = awk_program_reason(*use.value, view.scan);
            else if ((use.option->kind == TextToolOption::program_file || use.option->kind == TextToolOption::exec_file)
                     && reads_program_from_stdin(*use.value))
                reason = stdin_program_reason(view, awk_program_reason);
            if (reason)
                return reason;
        }
        if (!program_from_option && !line.operands.empty())
            if (auto reason = awk_program_reason(line.operands.front(), view.scan))
                return reason;
    }
    for (const TextToolUse& use : line.uses)
        if (use.option->kind == TextToolOption::output_file)
            if (auto reason = output_target_reason(use.value.value_or(use.option->default_file), view.scan))
                return reason;
    if (in_place) {
        const std::size_t first_file = program_from_option ? 0 : 1;
        for (std::size_t i = first_file; i < line.operands.size(); ++i)
            if (!is_awk_assignment(line.operands[i]))
                if (auto reason = output_target_reason(line.operands[i], view.scan))
                    return reason;
    }
    return std::nullopt;
}

Reason classify_sed_program(const CommandView& view)
{
    const TextToolLine line = read_text_tool_line(view.arguments, kSedSwitches, false);
    // In its sandbox GNU sed rejects e, r and w.
    for (const TextToolUse& use : line.uses)
        if (use.option->kind == TextToolOption::sandbox)
            return std::nullopt;
    std::string program;
    bool program_from_option = false;
    for (const TextToolUse& use : line.uses) {
        const TextToolOption kind = use.option->kind;
        if (kind != TextToolOption::program_text && kind != TextToolOption::program_file)
            continue;
        program_from_option = true;
        if (!use.value)
            continue;
        // GNU sed joins the -e texts with newlines, so "a\" at the end of one continues into
        // the next; program files are not read.
        if (kind == TextToolOption::program_text) {
            program.append(*use.value);
            program += '\n';
        } else if (reads_program_from_stdin(*use.value)) {
            if (auto reason = stdin_program_reason(view, sed_program_reason))
                return reason;
        }
    }
    if (program_from_option || line.operands.empty())
        return sed_program_reason(program, view.scan);
    SedProgramScan first(line.operands.front(), view.scan);
    Reason reason = first.run();
    // BSD sed's -i takes its backup suffix from the next argument ("sed -i '' s/a/b/ f"). When
    // GNU sed would read that suffix as an empty program or reject it, the program is the
    // operand after it.
    const bool bsd_suffix = std::any_of(line.uses.begin(), line.uses.end(), [](const TextToolUse& use) {
        return use.option->kind == TextToolOption::in_place && use.written == "-i" && !use.value;
    });
    if (!reason && bsd_suffix && line.operands.size() >= 2
        && (first.rejected() || trim_white_space(line.operands.front()).empty()))
        return sed_program_reason(line.operands[1], view.scan);
    return reason;
}

}  // namespace kavra::guard::classify
