/*
 * Works out which project files a command line, or a program with its arguments, may start, and
 * digests them. Collector splits the text much as a shell does, without running anything: line
 * cuts it into words for program and argument, which hand paths to consider, the one place that
 * adds to found_. An argument with blanks goes back through line, so files of nested commands land
 * in the same list. Words that depend on an expansion the code cannot follow are dropped. The
 * digest reads the files as they are when it is called.
 */
#include "core/started_files.hpp"

#include <algorithm>
#include <system_error>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/store.hpp"

namespace kavra {

namespace fs = std::filesystem;

namespace {

// `bash -c "sh -c './x.sh'"` is two levels; deeper nesting is not worth following.
constexpr int max_depth = 3;

// Hooks run in the project folder with these set to it.
constexpr std::string_view project_variables[] = {"KAVRA_PROJECT_DIR", "CLAUDE_PROJECT_DIR", "PWD"};

// Words after which the next word is still a command: the shell's reserved words and the
// plain wrappers that run the command named next.
constexpr std::string_view command_prefixes[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{",
                                                 "time", "exec", "command", "nohup", "env", "sudo"};

bool is_name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool is_project_variable(std::string_view name)
{
    return std::find(std::begin(project_variables), std::end(project_variables), name) != std::end(project_variables);
}

// The length of `NAME=` at the start of the word, or 0 when it is not an assignment.
std::size_t assignment_length(std::string_view word)
{
    if (word.empty() || !is_name_start(word[0]))
        return 0;
    std::size_t i = 1;
    while (i < word.size() && is_name_char(word[i]))
        ++i;
    // In `FOO=bar` the scan stops at 3 and 4 is returned, the offset of the value; `FOO` alone
    // gives 0.
    return i < word.size() && word[i] == '=' ? i + 1 : 0;
}

// Absolute against the project, "." and ".." folded, no trailing separator.
fs::path fold(const fs::path& base, std::string_view text)
{
    fs::path path(text);
    fs::path joined = path.is_absolute() ? path : base / path;
    fs::path normal = joined.lexically_normal();
    // `/p/a/` and `/p/a/b/..` both normalise to `/p/a/`, whose filename is empty; dropping the
    // separator lets equal paths compare equal. The root stays as it is. Symbolic links are not
    // resolved.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// Compares whole components, so /p/app does not contain /p/application. The folder itself is not
// inside. Both paths must come from fold, as a trailing separator would add an empty component.
bool lies_inside(const fs::path& folder, const fs::path& path)
{
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p)
            return false;
    return p != path.end();
}

// Any quote or backslash sets quoted, so that a quoted "if" is a command name and not a reserved
// word, and a quoted 2 before `>` is no descriptor.
struct Word {
    std::string text;
    bool known = true;   // no expansion the rule cannot follow
    bool quoted = false;
};

class Collector {
public:
    explicit Collector(const fs::path& project)
        : project_(fold(fs::path("/"), project.string()))
        , project_text_(project_.string())
    {
    }

    void program(const std::string& word)
    {
        // A name without a slash is looked up in PATH by the shell, so it is not taken for a
        // project file.
        if (word.find('/') != std::string::npos)
            consider(word);
    }

    void argument(const std::string& word, int depth)
    {
        // A word with blanks is read as a command line of its own, as in `bash -c "./a.sh x"`.
        // Such words are opened at depths 0 to 2 and dropped at depth 3.
        if (std::any_of(word.begin(), word.end(), is_blank)) {
            if (depth < max_depth)
                line(word, depth + 1);
            return;
        }
        std::string_view value = word;
        // `--rc=a/b.sh` is judged by `a/b.sh`, and so is `RC=a/b.sh`; an option without `=` is
        // passed over.
        if (value.starts_with("-")) {
            const std::size_t equals = value.find('=');
            if (equals == std::string_view::npos)
                return;
            value.remove_prefix(equals + 1);
        } else if (const std::size_t name = assignment_length(value)) {
            value.remove_prefix(name);
        }
        consider(value);
    }

    void line(std::string_view text, int depth);

    std::vector<fs::path> take() { return std::move(found_); }

private:
    void consider(std::string_view text)
    {
        if (text.empty() || text.starts_with("~") || text.find("://") != std::string_view::npos)
            return;
        const fs::path path = fold(project_, text);
        if (!lies_inside(project_, path))
            return;
        // A bare word such as `build` may be a plain argument, so it counts only when that file
        // exists. A path with a slash is kept even when the file is missing.
        if (text.find('/') == std::string_view::npos) {
            std::error_code ec;
            if (!fs::is_regular_file(path, ec))
                return;
        }
        if (std::find(found_.begin(), found_.end(), path) == found_.end())
            found_.push_back(path);
    }

    // Appends the expansion at text[i] == '$' to the word; gives the position after it.
    std::size_t expand(std::string_view text, std::size_t i, Word& word) const
    {
        const std::size_t n = text.size();
        if (i + 1 >= n) {
            word.text += '$';
            return i + 1;
        }
        const char next = text[i + 1];
        // Counting parentheses finds the matching end: for `$(a $(b))x` the position of `x` is
        // returned. An unclosed one takes the rest of the text.
        if (next == '(') {
            word.known = false;
            int depth = 0;
            std::size_t j = i + 1;
            for (; j < n; ++j) {
                if (text[j] == '(')
                    ++depth;
                else if (text[j] == ')' && --depth == 0)
                    return j + 1;
            }
            return n;
        }
        if (next == '{') {
            const std::size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                word.known = false;
                return n;
            }
            const std::string_view inside = text.substr(i + 2, close - i - 2);
            std::size_t name = 0;
            while (name < inside.size() && is_name_char(inside[name]))
                ++name;
            const std::string_view rest = inside.substr(name);
            // The variables are always set, so a default never applies.
            if (is_project_variable(inside.substr(0, name))
                && (rest.empty() || rest.starts_with(":-") || rest.starts_with("-")))
                word.text += project_text_;
            else
                word.known = false;
            return close + 1;
        }
        if (is_name_start(next)) {
            std::size_t j = i + 1;
            while (j < n && is_name_char(text[j]))
                ++j;
            if (is_project_variable(text.substr(i + 1, j - i - 1)))
                word.text += project_text_;
            else
                word.known = false;
            return j;
        }
        if ((next >= '0' && next <= '9') || std::string_view("@*#?$!-").find(next) != std::string_view::npos) {
            word.known = false;
            return i + 2;
        }
        word.text += '$';
        return i + 1;
    }

    // Must stay declared before project_text_: members are initialised in declaration order, and
    // project_text_ is made from project_.
    fs::path project_;
    std::string project_text_;
    std::vector<fs::path> found_;
};

void Collector::line(std::string_view text, int depth)
{
    // What the last redirection wants from the next word: input is a file read through `<`, which
    // a shell may run as a script; skip is a word to drop.
    enum class Pending { none, input, skip };
    const std::size_t n = text.size();
    Word current;
    bool in_word = false;
    bool command_position = true;
    Pending pending = Pending::none;

    // Closes the open word and routes it; with no open word it does nothing. pending is cleared as
    // the word is taken, so one redirection claims one word.
    const auto finish = [&] {
        if (!in_word)
            return;
        in_word = false;
        Word word = std::move(current);
        current = Word{};
        const Pending was = pending;
        pending = Pending::none;
        // The command position is left alone, so in `>log ./x.sh` the command is still ./x.sh.
        if (was == Pending::skip)
            return;
        if (!word.known) {
            // An unknown command still fills its position: in `$TOOL ./x.sh` the path is an
            // argument.
            if (was != Pending::input)
                command_position = false;
            return;
        }
        if (was == Pending::input) {
            argument(word.text, depth);
            return;
        }
        if (command_position) {
            // Assignments and unquoted prefixes keep the command position open: in `env A=1
            // ./x.sh` the first two words leave it so, and ./x.sh reaches program.
            if (assignment_length(word.text) > 0) {
                argument(word.text, depth);
                return;
            }
            if (!word.quoted
                && std::find(std::begin(command_prefixes), std::end(command_prefixes), word.text)
                       != std::end(command_prefixes))
                return;
            command_position = false;
            program(word.text);
            return;
        }
        argument(word.text, depth);
    };

    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            finish();
            ++i;
            continue;
        }
        // Must be tested before the plain `&` below, which would end the command and take the next
        // word for a new one.
        if (c == '&' && i + 1 < n && text[i + 1] == '>') {
            finish();
            pending = Pending::skip;
            i += 2;
            if (i < n && text[i] == '>')
                ++i;
            continue;
        }
        if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
            finish();
            command_position = true;
            pending = Pending::none;
            ++i;
            continue;
        }
        if (c == '<' || c == '>') {
            // A word of digits right before the operator is the descriptor it redirects.
            const bool descriptor = in_word && current.known && !current.quoted && !current.text.empty()
                                    && std::all_of(current.text.begin(), current.text.end(),
                                                   [](char d) { return d >= '0' && d <= '9'; });
            // In `2>err` the 2 is dropped; in `x2>err` the word x2 is finished as usual.
            if (descriptor) {
                in_word = false;
                current = Word{};
            } else {
                finish();
            }
            ++i;
            if (i < n && text[i] == '(') {
                // A process substitution runs a command.
                command_position = true;
                pending = Pending::none;
                ++i;
                continue;
            }
            if (c == '>') {
                // In `2>&1` the `&` is consumed here, which leaves `1` as the word to skip.
                if (i < n && (text[i] == '>' || text[i] == '|' || text[i] == '&'))
                    ++i;
                pending = Pending::skip;  // the output file, or the descriptor copied
                continue;
            }
            if (i < n && text[i] == '<') {
                ++i;
                if (i < n && (text[i] == '<' || text[i] == '-'))
                    ++i;
                pending = Pending::skip;  // a here-document's delimiter or a here-string
            } else if (i < n && (text[i] == '&' || text[i] == '>')) {
                ++i;
                pending = Pending::skip;
            } else {
                pending = Pending::input;
            }
            continue;
        }
        // `#` starts a comment only where a word would start; `a#b` stays one word. The newline is
        // left for the separator branch.
        if (c == '#' && !in_word) {
            while (i < n && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 < n && text[i + 1] == '\n') {
                i += 2;
                continue;
            }
            in_word = true;
            if (i + 1 < n)
                current.text += text[i + 1];
            current.quoted = true;
            i += 2;
            continue;
        }
        // Set before the quotes are read, so that `''` counts as a word and can fill the command
        // position.
        in_word = true;
        if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            const std::size_t end = close == std::string_view::npos ? n : close;
            current.text.append(text.substr(i + 1, end - i - 1));
            current.quoted = true;
            i = end == n ? n : end + 1;
            continue;
        }
        if (c == '"') {
            current.quoted = true;
            ++i;
            while (i < n && text[i] != '"') {
                const char d = text[i];
                // Inside double quotes a backslash escapes only these five characters; in `"\d"`
                // both characters stay.
                if (d == '\\' && i + 1 < n && std::string_view("\"\\$`\n").find(text[i + 1]) != std::string_view::npos) {
                    if (text[i + 1] != '\n')
                        current.text += text[i + 1];
                    i += 2;
                    continue;
                }
                if (d == '$') {
                    i = expand(text, i, current);
                    continue;
                }
                if (d == '`')
                    current.known = false;
                else
                    current.text += d;
                ++i;
            }
            ++i;
            continue;
        }
        if (c == '$') {
            i = expand(text, i, current);
            continue;
        }
        if (c == '`') {
            // The substitution is stepped over whole, so blanks inside it do not split the word.
            current.known = false;
            const std::size_t close = text.find('`', i + 1);
            i = close == std::string_view::npos ? n : close + 1;
            continue;
        }
        // Quoted patterns are handled above and stay literal.
        if (c == '*' || c == '?' || c == '[')
            current.known = false;  // a pattern: which files it names is not known here
        current.text += c;
        ++i;
    }
    finish();
}

}  // namespace

std::vector<fs::path> files_started_by_command_line(std::string_view command_line, const fs::path& project)
{
    Collector collector(project);
    collector.line(command_line, 0);
    return collector.take();
}

std::vector<fs::path> files_started_by_program(std::string_view program, std::span<const std::string> arguments,
                                               const fs::path& project)
{
    Collector collector(project);
    collector.program(std::string(program));
    // The arguments are already separate words, so quotes and expansions in them are read only
    // when a blank makes argument treat one as a command line.
    for (const std::string& argument : arguments)
        collector.argument(argument, 0);
    return collector.take();
}

void add_started_files(std::vector<fs::path>& into, const std::vector<fs::path>& more)
{
    for (const fs::path& file : more)
        if (std::find(into.begin(), into.end(), file) == into.end())
            into.push_back(file);
}

std::string started_files_digest(const std::vector<fs::path>& files, const fs::path& project)
{
    if (files.empty())
        return {};
    // Folded the same way as in Collector, so the stored paths are relative and moving the whole
    // project keeps the digest.
    const fs::path folder = fold(fs::path("/"), project.string());
    Json items = Json::array();
    for (const fs::path& file : files) {
        // Each entry pairs a path with the hash of its contents, so a rename and an edit both
        // change the digest, as does another order of files. A file that cannot be read adds an
        // empty string instead of failing the call.
        auto bytes = read_text_file(file);
        items.push_back(Json::array({file.lexically_relative(folder).generic_string(),
                                     bytes ? sha256_hex(*bytes) : std::string()}));
    }
    return sha256_hex(dump_compact(items));
}

}  // namespace kavra
