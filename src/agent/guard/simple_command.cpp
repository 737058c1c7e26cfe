/*
 * Works out the reasons why one simple shell command should be asked about; an empty list means
 * nothing was found. The text is split into words, redirections are taken out and judged, and a
 * command that only assigns is recorded in the scan and ends there. Otherwise prefix words,
 * assignments and wrappers are stepped over until a command word is found, which goes to
 * check_wrappers and then to a last look for secrets files. Text that is itself a command or
 * script (env -S, trap, alias, watch, a program variable) goes back through check_command_text or
 * scan_script with a nested scan. Folder changes and plain assignments stay in the shared scan, so
 * commands must be checked in script order.
 */
#include "agent/guard/simple_command.hpp"

#include <algorithm>
#include <array>

#include "agent/guard/arguments.hpp"
#include "agent/guard/reasons.hpp"
#include "agent/guard/shell_paths.hpp"
#include "agent/guard/words.hpp"
#include "agent/guard/wrappers.hpp"
#include "core/text.hpp"

namespace kavra::guard {

namespace {

// Words the command loop steps over one at a time, so the word after them is examined in its turn:
// in `! nohup make` the command word is make.
constexpr std::array<std::string_view, 17> kPrefixWords = {
    "!", "(", "{", "do", "if", "then", "else", "elif", "exec", "time", "while", "until", "nohup", "noglob",
    "command", "builtin", "unbuffer"};
// Words that end the check with the reasons gathered so far. Redirections and leading assignments
// are judged before these words are reached, so `true > file` still has its target looked at.
constexpr std::array<std::string_view, 21> kStopWords = {
    ")", ":", "}", "fi", ";;", "in", "for", "set", "case", "done", "esac", "exit", "true", "wait", "trap", "unset",
    "shift", "false", "alias", "select", "return"};
// Builtins whose arguments may all be assignments. After one of them, words that begin with a dash
// are accepted as options when deciding whether the command only assigns.
constexpr std::array<std::string_view, 5> kDeclarationWords = {"local", "export", "declare", "typeset", "readonly"};
constexpr std::array<std::string_view, 4> kFolderChanges = {"cd", "pushd", "chdir", "set-location"};
constexpr std::array<std::string_view, 14> kPatternCommands = {
    "rg", "ag", "jq", "yq", "ack", "sed", "awk", "grep", "gsed", "gawk", "mawk", "nawk", "egrep", "fgrep"};
// Options whose value is a name pattern or filter and not a file to read. Both forms are passed
// over, `--glob X` and `--glob=X`.
constexpr std::array<std::string_view, 10> kPatternOptions = {
    "--exclude", "--include", "--ignore", "--glob", "--iglob", "--filter", "-x", "-g", "--exclude-dir", "--include-dir"};
// The opening of a reason; the file name and a closing bracket are added where it is used. It also
// stands for its category when check_simple_command asks whether secrets were already named.
constexpr std::string_view kSecretsReason = "работа с секретами (";
// Variables that make a command, or a program it starts, run a program.
enum class VariableRuns {
    // A program or command line: git's helpers, pagers, editors, password prompts, remote
    // shells (git(1), man(1), sudo(8), rsync(1)), less's input filters (less(1)), bash's
    // prompt hook (bash(1)).
    command_line,
    // A library, script, folder of programs or settings file whose code runs: the dynamic
    // loader's (ld.so(8)), the file a non-interactive shell reads first (bash(1), sh(1)),
    // where git finds its programs, hook templates and settings (git(1)).
    loaded_code,
    // Interpreter options, of which some load code (node(1), ruby(1), perlrun(1)).
    interpreter_options,
};
// One row of the variable table. The loading options matter only for interpreter_options rows;
// unused slots stay empty and must be skipped, because every string starts with an empty one.
struct ProgramVariable {
    std::string_view name;
    VariableRuns runs;
    std::array<std::string_view, 5> loading_options = {};
};
// Sorted by name once, at compile time, for binary search: every assignment of a script is
// looked up here.
constexpr auto kProgramVariables = [] {
    using enum VariableRuns;
    // The size is deduced from the rows, so a new row needs no count to be updated, and its place
    // in the list does not matter because the table is sorted below.
    auto table = std::to_array<ProgramVariable>({
        {"GIT_SSH", command_line}, {"GIT_SSH_COMMAND", command_line}, {"GIT_EDITOR", command_line},
        {"GIT_SEQUENCE_EDITOR", command_line}, {"GIT_PAGER", command_line}, {"GIT_EXTERNAL_DIFF", command_line},
        {"GIT_ASKPASS", command_line}, {"GIT_PROXY_COMMAND", command_line}, {"SSH_ASKPASS", command_line},
        {"SUDO_ASKPASS", command_line}, {"EDITOR", command_line}, {"VISUAL", command_line},
        {"FCEDIT", command_line}, {"SUDO_EDITOR", command_line}, {"SYSTEMD_EDITOR", command_line},
        {"PAGER", command_line}, {"MANPAGER", command_line}, {"SYSTEMD_PAGER", command_line},
        {"BROWSER", command_line}, {"LESSOPEN", command_line}, {"LESSCLOSE", command_line},
        {"PROMPT_COMMAND", command_line}, {"RSYNC_RSH", command_line}, {"RSYNC_CONNECT_PROG", command_line},
        {"CVS_RSH", command_line},
        {"LD_PRELOAD", loaded_code}, {"LD_LIBRARY_PATH", loaded_code}, {"LD_AUDIT", loaded_code},
        {"BASH_ENV", loaded_code}, {"ENV", loaded_code}, {"GIT_EXEC_PATH", loaded_code},
        {"GIT_TEMPLATE_DIR", loaded_code}, {"GIT_CONFIG_GLOBAL", loaded_code}, {"GIT_CONFIG_SYSTEM", loaded_code},
        {"GIT_CONFIG", loaded_code}, {"GIT_CONFIG_PARAMETERS", loaded_code},
        {"NODE_OPTIONS", interpreter_options, {"--require", "-r", "--import", "--loader", "--experimental-loader"}},
        {"RUBYOPT", interpreter_options, {"-r"}},
        {"PERL5OPT", interpreter_options, {"-M", "-m", "-d"}},
    });
    // The order here must be the same byte order of names that find_program_variable searches by,
    // or the binary search would miss rows.
    std::sort(table.begin(), table.end(), [](const ProgramVariable& a, const ProgramVariable& b) {
        return a.name < b.name;
    });
    return table;
}();

const ProgramVariable* find_program_variable(std::string_view name)
{
    // The search gives the first row whose name is not less than the key, which may be another
    // variable or the end: "GIT" lands on GIT_ASKPASS. The equality test below turns such a
    // landing into a null result.
    const auto found = std::lower_bound(kProgramVariables.begin(), kProgramVariables.end(), name,
                                        [](const ProgramVariable& row, std::string_view key) { return row.name < key; });
    return found != kProgramVariables.end() && found->name == name ? &*found : nullptr;
}

// A program that runs the command after its own options. The options listed here take their value
// from the next word, so two words are stepped over for them and one for any other option.
struct PrefixWrapper {
    std::string_view name;
    std::array<std::string_view, 4> value_options;
};
constexpr std::array<PrefixWrapper, 7> kPrefixWrappers = {{
    {"nice", {"-n"}},
    {"watch", {"-n", "--interval"}},
    {"ionice", {"-c", "-n", "-p"}},
    {"stdbuf", {"-i", "-o", "-e"}},
    {"caffeinate", {"-t", "-w"}},
    {"timeout", {"-s", "-k", "--signal", "--kill-after"}},
    {"gtimeout", {"-s", "-k", "--signal", "--kill-after"}},
}};

// Programs that only run the command after them, also when named by their path
// (/usr/bin/env, /usr/bin/time): the word they are checked under.
constexpr std::array<std::string_view, 11> kPrefixPrograms = {
    "env", "nohup", "nice", "timeout", "gtimeout", "stdbuf", "ionice", "watch", "caffeinate", "unbuffer", "time"};

// Gives the bare name for a known prefix program written with a path, so /usr/bin/env becomes env,
// and leaves every other word whole: /opt/bin/tool keeps its folder. The result is a view into the
// argument and lives no longer than it.
std::string_view program_prefix_word(std::string_view word)
{
    const std::size_t slash = word.rfind('/');
    if (slash == std::string_view::npos)
        return word;
    const std::string_view base = word.substr(slash + 1);
    return is_one_of(base, kPrefixPrograms) ? base : word;
}

bool only_digits_and(std::string_view text, std::string_view others)
{
    // An empty text passes, so a caller for which emptiness means something else has to test for
    // it first.
    for (char c : text)
        if (!(c >= '0' && c <= '9') && others.find(c) == std::string_view::npos)
            return false;
    return true;
}

bool is_network_device(std::string_view target, const ShellScan& scan)
{
    // Variables are expanded before the test, so a device path held partly in a variable known to
    // the scan is recognised too. Bash opens a socket for these two path forms.
    const std::string expanded = expand_path_vars(trim_white_space(target), scan);
    return expanded.starts_with("/dev/tcp/") || expanded.starts_with("/dev/udp/");
}

bool has_glob_or_brace(std::string_view word)
{
    // These two words are the shell's test commands, although they contain a character that
    // otherwise opens a glob.
    if (word == "[" || word == "[[")
        return false;
    return find_any(word, "*?[") != std::string_view::npos || has_brace_expansion(word);
}

std::string join_quoted(std::span<const std::string> words)
{
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            text += ' ';
        // Each word is quoted because the text will be split again: an argument `a b` must come
        // back as one word and not as two.
        text += shell_quote(words[i]);
    }
    return text;
}

// An assignment to a variable that makes a command run a program. A command line keeps its
// own reasons, scanned as a script; otherwise the variable is named. A harmless program
// (PAGER=cat, as the agent's shell sets it), an empty value and /dev/null give nothing.
// GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> give git one setting each (git-config(1)), as
// `git -c KEY=VALUE` does: the key is judged by git's own setting rules, with the value set
// beside it in the same command or earlier in the script; an unknown value counts as a
// program.
void scan_git_config_key(const Assignment& assignment, std::span<const std::string> words, ShellScan& scan,
                         std::vector<std::string>& reasons)
{
    // The suffix after the prefix pairs a key with its value: GIT_CONFIG_KEY_0 looks for
    // GIT_CONFIG_VALUE_0.
    constexpr std::string_view key_prefix = "GIT_CONFIG_KEY_";
    std::string value_name = "GIT_CONFIG_VALUE_";
    value_name += std::string_view(assignment.name).substr(key_prefix.size());
    // The value known to the scan is taken first and then replaced by one in the same command,
    // since that is the one git would receive. Among several in the command the last wins.
    std::optional<std::string> value;
    if (auto known = scan.variable(value_name))
        value = std::string(*known);
    // This walk over all the words is repeated for each key in a command, so many keys cost
    // quadratic time. Charging it counts the work against the limit that check_simple_command
    // tests.
    scan.counter().charge(words.size());
    for (const std::string& word : words)
        if (auto other = split_assignment(word); other && other->name == value_name)
            value = other->value;
    // Without a known value, a key such as core.pager becomes `core.pager=./program`, which lets
    // the setting rules judge the worst case.
    const std::string setting = assignment.value + "=" + value.value_or("./program");
    const std::array<std::string, 3> as_option = {"-c", setting, "status"};
    std::optional<std::string> reason = scan.classify("git", as_option, StdinFeed{});
    if (!reason)
        return;
    // A reason of this kind would speak of an option that the command does not contain, so it is
    // replaced by one naming the variable. Other reasons are kept as they are.
    if (reason->starts_with(program_option_reason("")))
        reasons.push_back(program_variable_reason(assignment.name));
    else
        reasons.push_back(std::move(*reason));
}

void scan_command_variable(const Assignment& assignment, std::span<const std::string> words, ShellScan& scan,
                           std::vector<std::string>& reasons)
{
    // This function only adds reasons and does not record the variable. The words are those of the
    // whole command, because a git key may have its value on either side of it.
    const std::string_view name = assignment.name;
    const ProgramVariable* variable = find_program_variable(name);
    const bool git_setting = variable == nullptr && name.starts_with("GIT_CONFIG_KEY_");
    if (variable == nullptr && !git_setting)
        return;
    const std::string_view value = trim_white_space(assignment.value);
    if (value.empty() || value == "/dev/null")
        return;
    if (git_setting) {
        scan_git_config_key(assignment, words, scan, reasons);
        return;
    }
    // The pointer cannot be null here: a name outside the table passes the first return only as a
    // git setting, and that case has returned above.
    switch (variable->runs) {
    case VariableRuns::command_line: {
        if (is_harmless_program(value))
            return;
        // The value is scanned as a script with a nested scan. If that finds nothing, the variable
        // itself becomes the reason, so a program that is not known as harmless still gives one.
        ShellScan nested = scan.nested();
        std::vector<std::string> found = scan_script(value, nested);
        if (found.empty())
            found.push_back(program_variable_reason(name));
        append(reasons, std::move(found));
        return;
    }
    case VariableRuns::loaded_code:
        reasons.push_back(program_variable_reason(name));
        return;
    case VariableRuns::interpreter_options:
        // Options are matched by their beginning, so `--require=./x.js` and `-r./x.js` count as
        // well as the separate forms. The first match returns, which gives one reason for the
        // variable however many options load code.
        for (const Word& word : split_words(value, &scan.counter()))
            for (std::string_view option : variable->loading_options)
                if (!option.empty() && word.text.starts_with(option)) {
                    reasons.push_back(program_variable_reason(name));
                    return;
                }
        return;
    }
}

void record_assignment(const Assignment& assignment, ShellScan& scan)
{
    // Setting one element leaves the value of the whole name unknown, so it is forgotten and not
    // left stale. A plain value is expanded now, as the shell does: after `A=/x; B=$A/y; A=/z`, B
    // is still /x/y.
    if (assignment.element)
        scan.forget_variable(assignment.name);
    else
        scan.set_variable(assignment.name, expand_path_vars(assignment.value, scan));
}

// What take_redirections found, in the order written. A `<>` target stands in both lists, and
// here_string tells an empty here-string from none at all.
struct Redirections {
    struct Target {
        std::string text;
        // Set on both entries of a `<>` target, so that target_reasons can report a socket once,
        // in the input pass.
        bool read_write = false;
    };
    std::vector<Target> outputs;
    std::vector<Target> inputs;
    std::optional<std::string> here_string;
};

// Takes the redirections out of the words; the rest are the ordinary arguments.
std::vector<std::string> take_redirections(std::vector<Word>& words, Redirections& found)
{
    // Texts are moved out of the words as they are sorted, so the caller must use the returned
    // arguments afterwards and not the words.
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < words.size(); ++i) {
        Word& word = words[i];
        // The first angle bracket decides. At or after the first quote it is plain text: in
        // `"a>b"` it is at 1 with 0 bytes before the quote, so the word is an argument. In `a>"b"`
        // it is at 1 with 2 bytes before the quote, so it redirects.
        const std::size_t p = find_any(word.text, "<>");
        // A process substitution "<(…)" is an argument (a file name the command opens), not a
        // redirection.
        if (p == std::string::npos || (word.quoted && p >= word.bytes_before_quote)
            || is_process_substitution(std::string_view(word.text).substr(p))) {
            arguments.push_back(std::move(word.text));
            continue;
        }
        const std::string_view before = std::string_view(word.text).substr(0, p);
        // In `2>err` and `&>log` the part before the bracket belongs to the redirection and is
        // dropped. In `hi>out` it is an argument glued to the redirection, so hi is kept.
        if (!before.empty() && !only_digits_and(before, "&"))
            arguments.emplace_back(before);
        const std::string_view rest = std::string_view(word.text).substr(p);
        // Taking the next word also moves the loop index, so the target in `> out` is not seen
        // again as an argument. At the end of the words there is nothing to take and no target is
        // recorded.
        const auto next_word = [&]() -> std::optional<std::string> {
            if (i + 1 < words.size())
                return words[++i].text;
            return std::nullopt;
        };
        // The longer operators are tested first, because `<<<` also starts with `<<` and `<`, and
        // would be misread by the later branches.
        if (rest.starts_with("<<<")) {
            if (rest.size() > 3)
                found.here_string = std::string(rest.substr(3));
            else if (auto next = next_word())
                found.here_string = std::move(*next);
        } else if (rest.starts_with("<<")) {
            // Only the delimiter is removed here. `<<-EOF` carries it in the same word; for `<<
            // EOF` the next word is consumed, or EOF would be taken for an argument.
            std::string_view delimiter = rest.substr(2);
            while (delimiter.starts_with("-"))
                delimiter.remove_prefix(1);
            if (delimiter.empty())
                next_word();
        } else if (rest.starts_with("<>")) {
            std::optional<std::string> target =
                rest.size() > 2 ? std::optional<std::string>(rest.substr(2)) : next_word();
            if (target) {
                // The target is copied into the outputs before it is moved into the inputs; the
                // other order would push an emptied string.
                found.outputs.push_back({*target, true});
                found.inputs.push_back({std::move(*target), true});
            }
        } else if (rest.starts_with("<")) {
            std::optional<std::string> target =
                rest.size() > 1 ? std::optional<std::string>(rest.substr(1)) : next_word();
            if (target)
                found.inputs.push_back({std::move(*target), false});
        } else {
            // Covers `>`, `>>` and `>|`: from `>>log` and `>|log` alike, log remains. If nothing
            // remains, the target is the next word.
            std::string_view target = rest;
            while (target.starts_with(">"))
                target.remove_prefix(1);
            while (target.starts_with("|"))
                target.remove_prefix(1);
            // `>&1`, `>&2-` and `>&-` copy, move or close a descriptor and touch no file, so
            // nothing is recorded. `>&out` does write a file, and out is recorded.
            if (target.starts_with("&")) {
                const std::string_view after = target.substr(1);
                if (!only_digits_and(after, "-"))
                    found.outputs.push_back({std::string(after), false});
            } else if (!target.empty()) {
                found.outputs.push_back({std::string(target), false});
            } else if (auto next = next_word()) {
                found.outputs.push_back({std::move(*next), false});
            }
        }
    }
    return arguments;
}

void target_reasons(const Redirections& found, ShellScan& scan, std::vector<std::string>& reasons)
{
    // A process substitution's commands are scanned as a script of their own; the stream
    // itself is no file.
    for (const auto& target : found.outputs) {
        if (is_process_substitution(target.text))
            continue;
        if (is_network_device(target.text, scan)) {
            // A read-write descriptor on a socket is a connection; the input pass says so.
            if (!target.read_write)
                reasons.push_back("отправка данных по сети (" + target.text + ")");
        } else if (auto reason = output_target_reason(target.text, scan)) {
            reasons.push_back(std::move(*reason));
        }
    }
    // An ordinary file as input gives no reason; a network device or a secrets file does.
    for (const auto& target : found.inputs) {
        if (is_process_substitution(target.text))
            continue;
        if (is_network_device(target.text, scan))
            reasons.push_back("подключение к другому компьютеру (" + target.text + ")");
        else if (is_secrets_target(target.text, scan))
            reasons.push_back("чтение секретов (" + target.text + ")");
    }
}

// The last look at the arguments: the first one that names a secrets file.
void secret_argument_reason(std::string_view name, std::span<const std::string> arguments, ShellScan& scan,
                            std::vector<std::string>& reasons)
{
    bool expect_pattern = is_one_of(name, kPatternCommands);
    // All the arguments are looked through first, because the pattern option may follow the file:
    // in `grep .env -e KEY` the first plain argument is a file and must be examined.
    for (const std::string& argument : arguments)
        if (argument == "-e" || argument == "-f" || argument.starts_with("--regexp") || argument.starts_with("--file"))
            expect_pattern = false;
    bool skip_next = false;
    for (const std::string& argument : arguments) {
        if (skip_next) {
            skip_next = false;
            continue;
        }
        std::string_view candidate;
        if (argument.starts_with("-")) {
            const std::size_t equals = argument.find('=');
            // An option without `=` takes the next word away only when it is a listed pattern
            // option. After any other option the next word is examined like the rest, so key.pem
            // in `-i key.pem` is seen.
            if (equals == std::string::npos) {
                skip_next = is_one_of(argument, kPatternOptions);
                continue;
            }
            if (is_one_of(std::string_view(argument).substr(0, equals), kPatternOptions))
                continue;
            // The value of an option may be a file, as in `--cacert=keys/ca.pem`, so the part
            // after the first `=` is examined.
            candidate = std::string_view(argument).substr(equals + 1);
        } else {
            if (expect_pattern) {
                expect_pattern = false;
                continue;
            }
            candidate = argument;
            // A leading @ is how curl and similar tools say "read this file"; it is removed so
            // that the name itself is compared.
            while (candidate.starts_with("@"))
                candidate.remove_prefix(1);
        }
        // A glob names files whatever its form: what it matches is looked at too.
        const bool pattern = find_any(candidate, "*?[") != std::string_view::npos;
        // A bare word such as token, with neither a path's form nor a glob, is not compared at
        // all. The first secrets file ends the search, so the command gets one reason from here.
        if ((looks_like_path(candidate) || pattern) && is_secrets_target(candidate, scan)) {
            reasons.push_back(std::string(kSecretsReason) + std::string(candidate) + ")");
            return;
        }
    }
}

// The options of `env` and what follows them. Returns the index of the command word, or
// nothing when env itself ends the check (no command, or its -S value was analysed).
std::optional<std::size_t> step_over_env(const std::vector<std::string>& a, std::size_t i, StdinFeed& feed,
                                         ShellScan& scan, std::vector<std::string>& reasons)
{
    // The index comes in pointing at env itself; everything from the next word on is env's own
    // until the command word.
    ++i;
    while (i < a.size()) {
        const std::string& word = a[i];
        // These assignments are judged but not recorded in the scan, because env sets them just
        // for the program it starts.
        if (auto assignment = split_assignment(word)) {
            scan_command_variable(*assignment, a, scan, reasons);
            ++i;
            continue;
        }
        if (!word.starts_with("-") || word == "-")
            break;
        // -S splits its value into a command line of its own, followed by the remaining words.
        std::optional<std::string> split;
        std::size_t after = i + 1;
        if (word == "-S" || word == "--split-string") {
            if (i + 1 < a.size()) {
                split = a[i + 1];
                after = i + 2;
            } else {
                split = std::string();
            }
        } else if (word.starts_with("--split-string=")) {
            // 15 is the length of `--split-string=`. The exact forms are tested first, so this
            // branch and the next see only values glued to their option.
            split = word.substr(15);
        } else if (word.starts_with("-S")) {
            split = word.substr(2);
        }
        if (split) {
            // The value stays unquoted so that it splits into words, while the words after it are
            // quoted to stay whole: `env -S "bash -c" "a b"` is checked with `a b` as one argument
            // of bash.
            std::string text = *split;
            if (after < a.size()) {
                text += ' ';
                text += join_quoted(std::span(a).subspan(after));
            }
            // The nested scan matters for the depth limit in check_simple_command, which ends
            // chains of env -S. Returning nothing tells the caller that the rest has been checked
            // here.
            ShellScan nested = scan.nested();
            append(reasons, check_command_text(text, feed, nested));
            return std::nullopt;
        }
        // The word after `--` goes back to the caller's loop, which still recognises an assignment
        // there before it settles on a command word.
        if (word == "--")
            return i + 1 < a.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
        // These options take their value from the next word, so the index moves by two in all. It
        // may pass the end, as in `env -u`, and the test after the loop then gives nothing.
        if (word == "-u" || word == "-C" || word == "--unset" || word == "--chdir")
            ++i;
        ++i;
    }
    return i < a.size() ? std::optional<std::size_t>(i) : std::nullopt;
}

}  // namespace

bool looks_like_path(std::string_view argument)
{
    // Tested before the slashes, since a URL contains them too and would otherwise count as a
    // path.
    if (argument.find("://") != std::string_view::npos)
        return false;
    if (find_any(argument, "/\\") != std::string_view::npos || argument.starts_with(".")
        || argument.starts_with("~"))
        return true;
    const std::size_t dot = argument.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    // Looks at what follows the last dot: key.pem gives pem and passes, as does 1.5 with the
    // extension 5, while a.b-c fails on the dash and `end.` on its empty extension.
    const std::string_view extension = argument.substr(dot + 1);
    if (extension.empty() || extension.size() > 12)
        return false;
    for (char c : extension)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

std::vector<std::string> check_command_text(std::string_view text, StdinFeed& feed, ShellScan& scan)
{
    // The nesting depth does not change here, so a caller that goes one level down passes a scan
    // made with nested().
    SimpleCommand command;
    command.text = std::string(text);
    return check_simple_command(command, feed, scan);
}

std::vector<std::string> check_simple_command(const SimpleCommand& command, StdinFeed& feed, ShellScan& scan)
{
    if (command.kind != SimpleCommand::Kind::command)
        return {};
    // Commands carried by commands (xargs xargs …, env -S …) nest without a script between
    // them, so the depth is checked here too.
    if (scan.depth() > kMaxNestingDepth)
        return {std::string(kTooDeepReason)};
    // A spent budget gives a reason and not an empty list, because empty would read as nothing
    // found.
    if (scan.counter().exhausted())
        return {std::string(kTooComplexReason)};

    std::vector<Word> words = split_words(command.text, &scan.counter());
    if (!words.empty()) {
        // Grouping characters glued to the first and last words ("(cd", "x)", "y;}") go, but
        // only unbalanced ones: "{a,b}", "${X}" and "{}" keep theirs.
        // How many of each grouping character a word holds, counted in one pass.
        struct Grouping {
            std::size_t open_parens = 0, close_parens = 0, open_braces = 0, close_braces = 0;
        };
        const auto count = [](const std::string& text) {
            Grouping g;
            for (char c : text) {
                g.open_parens += c == '(';
                g.close_parens += c == ')';
                g.open_braces += c == '{';
                g.close_braces += c == '}';
            }
            return g;
        };
        // Subtraction that stops at zero, as the counts are unsigned: 3 and 1 give 2, while 1 and
        // 3 give 0 and not a huge number.
        const auto excess = [](std::size_t a, std::size_t b) { return a - std::min(a, b); };
        Word& first = words.front();
        // When the word begins with a quote, its first characters are text and not grouping, so it
        // is left alone.
        if (!(first.quoted && first.bytes_before_quote == 0)) {
            // For `(cd` there is one bracket more opened than closed, so one is removed and cd
            // remains. For `{a,b}` the excess is 0 and nothing goes.
            const Grouping g = count(first.text);
            std::size_t parens = excess(g.open_parens, g.close_parens);
            std::size_t braces = excess(g.open_braces, g.close_braces);
            std::size_t strip = 0;
            while (strip < first.text.size()) {
                if (first.text[strip] == '(' && parens > 0)
                    --parens;
                else if (first.text[strip] == '{' && braces > 0)
                    --braces;
                else
                    break;
                ++strip;
            }
            first.text.erase(0, strip);
            // The offset of the first quote moves with the removed bytes; otherwise
            // take_redirections would misjudge whether a bracket lies inside quotes. The minimum
            // keeps the unsigned offset from wrapping below zero.
            first.bytes_before_quote -= std::min(strip, first.bytes_before_quote);
        }
        Word& last = words.back();
        // A closing bracket in a word with `$(` may belong to the substitution, and one in a
        // quoted word may be text, so neither kind is trimmed.
        if (!last.quoted && last.text.find("$(") == std::string::npos) {
            const Grouping g = count(last.text);
            std::size_t parens = excess(g.close_parens, g.open_parens);
            std::size_t braces = excess(g.close_braces, g.open_braces);
            while (!last.text.empty()) {
                if (last.text.back() == ')' && parens > 0)
                    --parens;
                else if (last.text.back() == '}' && braces > 0)
                    --braces;
                else
                    break;
                last.text.pop_back();
            }
        }
        // A word that was nothing but grouping, such as a lone `(`, is now empty and goes. A
        // quoted empty word is a real argument and stays.
        std::erase_if(words, [](const Word& word) { return word.text.empty() && !word.quoted; });
    }

    std::vector<std::string> reasons;
    Redirections found;
    const std::vector<std::string> a = take_redirections(words, found);
    // Targets are judged ahead of all the later returns, because the shell opens them whatever the
    // command turns out to be.
    target_reasons(found, scan, reasons);
    // Input from a process substitution is the output of its commands: a stream whose
    // content the analysis cannot see, as from a pipe.
    const bool streamed = std::any_of(found.inputs.begin(), found.inputs.end(),
                                      [](const Redirections::Target& t) { return is_process_substitution(t.text); });
    // A here-string replaces whatever feed came in, and so does a process substitution when there
    // is no here-string. A plain input file counts only when the caller supplied no other feed.
    if (found.here_string)
        feed = {StdinFeed::Kind::text, *found.here_string};
    else if (streamed)
        feed = {StdinFeed::Kind::piped, {}};
    else if (!found.inputs.empty() && feed.kind == StdinFeed::Kind::nothing)
        feed.kind = StdinFeed::Kind::file;

    // A command that only assigns.
    if (!a.empty()) {
        // A declaration word is passed over when the assignments are counted, and its options are
        // allowed: `export -x A=1` only assigns. A declaration word alone also ends here, with no
        // assignment to record.
        const bool declaration = is_one_of(a[0], kDeclarationWords);
        bool only_assigns = true;
        for (std::size_t i = declaration ? 1 : 0; i < a.size() && only_assigns; ++i)
            only_assigns = split_assignment(a[i]).has_value() || (declaration && a[i].size() > 1 && a[i][0] == '-');
        if (only_assigns) {
            for (std::size_t i = declaration ? 1 : 0; i < a.size(); ++i) {
                if (auto assignment = split_assignment(a[i])) {
                    // The words are handled from left to right, so in `A=/x B=$A/y` the value of A
                    // is already known when B is recorded. Assignments before a command, further
                    // down, are judged but not recorded, as they hold for that command alone.
                    scan_command_variable(*assignment, a, scan, reasons);
                    record_assignment(*assignment, scan);
                }
            }
            return reasons;
        }
    }

    // The command word.
    std::size_t i = 0;
    std::optional<std::size_t> command_at;
    // Each pass steps forward, returns, or sets command_at and leaves. If the words run out first,
    // command_at stays empty. Branches for particular words stand before the general lists, so
    // their own rules take effect.
    while (i < a.size()) {
        const std::string_view word = program_prefix_word(a[i]);
        if (auto assignment = split_assignment(word)) {
            scan_command_variable(*assignment, a, scan, reasons);
            ++i;
            continue;
        }
        if (word == "command") {
            ++i;
            while (i < a.size() && a[i].starts_with("-") && a[i].size() > 1) {
                // `command -v NAME` only tells where NAME is.
                if (a[i].find_first_of("vV") != std::string::npos)
                    return reasons;
                ++i;
            }
            continue;
        }
        if (word == "exec") {
            ++i;
            // The value of -a is the name given to the program and not the program itself, so in
            // `exec -a x make` both -a and x are passed over.
            while (i < a.size() && a[i].starts_with("-") && a[i].size() > 1) {
                if (a[i] == "-a")
                    ++i;
                ++i;
            }
            continue;
        }
        if (word == "time") {
            // The shell's own `time` takes only -p; with any other option the word is the
            // time program (as `\time`, `command time` and `env time` run it), whose -o
            // writes a file.
            if (i + 1 < a.size() && a[i + 1].size() > 1 && a[i + 1][0] == '-' && a[i + 1] != "-p"
                && a[i + 1] != "--") {
                // Makes time itself the command word, so its options and arguments go through the
                // ordinary check.
                command_at = i;
                break;
            }
            ++i;
            while (i < a.size() && (a[i] == "-p" || a[i] == "--"))
                ++i;
            continue;
        }
        if (word == "coproc") {
            ++i;
            // `coproc NAME { …; }` names the coprocess before its body.
            if (i + 1 < a.size() && a[i + 1] == "{")
                i += 2;
            continue;
        }
        if (is_one_of(word, kPrefixWords)) {
            ++i;
            continue;
        }
        if (word == "trap") {
            // The handler runs later as a script of its own.
            std::size_t j = i + 1;
            // After the options comes the handler: in `trap 'rm x' EXIT` the text `rm x` is
            // scanned, and the signal names after it are not looked at.
            while (j < a.size() && a[j].starts_with("-"))
                ++j;
            if (j < a.size()) {
                ShellScan nested = scan.nested();
                append(reasons, scan_script(a[j], nested));
            }
            return reasons;
        }
        if (word == "alias") {
            for (std::size_t j = i + 1; j < a.size(); ++j) {
                // The body after the first `=` is scanned when the alias is defined. An argument
                // without `=` defines nothing and is passed over.
                const std::size_t equals = a[j].find('=');
                if (equals == std::string::npos)
                    continue;
                ShellScan nested = scan.nested();
                append(reasons, scan_script(std::string_view(a[j]).substr(equals + 1), nested));
            }
            return reasons;
        }
        if (is_one_of(word, kStopWords))
            return reasons;
        if (word == "env") {
            const std::optional<std::size_t> next = step_over_env(a, i, feed, scan, reasons);
            if (!next)
                return reasons;
            // The loop goes on from the word env would run, so chains such as `env nice make` are
            // unwrapped step by step.
            i = *next;
            continue;
        }
        const PrefixWrapper* wrapper = nullptr;
        for (const PrefixWrapper& candidate : kPrefixWrappers)
            if (candidate.name == word)
                wrapper = &candidate;
        if (wrapper != nullptr) {
            ++i;
            // With -x or --exec, watch runs its words directly and not through a shell, so they
            // are checked as an ordinary command by the next passes of the loop.
            bool exec_form = false;
            while (i < a.size() && a[i].starts_with("-")) {
                exec_form = exec_form || a[i] == "-x" || a[i] == "--exec";
                if (is_one_of(a[i], wrapper->value_options))
                    ++i;
                ++i;
            }
            // The duration stands between the options and the command: in `timeout -s KILL 10
            // make` the options take two words, this step takes 10, and make is next.
            if (wrapper->name == "timeout" || wrapper->name == "gtimeout")
                ++i;
            if (wrapper->name == "watch" && !exec_form && i < a.size()) {
                // watch hands its words, joined, to `sh -c`.
                std::string script;
                for (std::size_t j = i; j < a.size(); ++j)
                    {
                    if (j > i)
                        script += ' ';
                    // The words are joined without quoting on purpose, since sh reads the text
                    // afresh: in `watch "a | b"` the pipe must be seen as a pipe.
                    script += a[j];
                }
                ShellScan nested = scan.nested();
                append(reasons, scan_script(script, nested));
                return reasons;
            }
            continue;
        }
        if (word == "function") {
            // Passes over the keyword, the name and an opening brace, so the first command of the
            // body is checked like any other.
            i += 2;
            if (i < a.size() && a[i] == "{")
                ++i;
            continue;
        }
        if (word.size() >= 2 && word.ends_with("()")) {
            ++i;
            if (i < a.size() && a[i] == "{")
                ++i;
            continue;
        }
        command_at = i;
        break;
    }
    // Nothing but prefixes or assignments was present, so no program is left to check.
    if (!command_at)
        return reasons;

    // This is the word as written, with its folder; the shortened form from program_prefix_word
    // serves only the loop above.
    const std::string& w = a[*command_at];
    const std::span<const std::string> arguments = std::span(a).subspan(*command_at + 1);

    if (w.starts_with("$(") || w.starts_with("`")) {
        bool network = false;
        // The markers are sought anywhere in the word, so a URL inside the substitution is enough
        // to call it a script from the network.
        for (std::string_view marker : {"curl", "wget", "http", "iwr", "irm"})
            network = network || w.find(marker) != std::string::npos;
        if (network)
            reasons.emplace_back("запуск скрипта из сети");
        else
            reasons.push_back("запуск команды из подстановки (" + w + ")");
        return reasons;
    }
    if (w.find('$') != std::string::npos) {
        const std::string expanded = expand_path_vars(w, scan);
        // A dollar sign left after expansion means that some variable is unknown, so the program
        // cannot be named and the variable itself is the reason.
        if (expanded.find('$') != std::string::npos) {
            reasons.push_back("запуск команды из переменной (" + w + ")");
            return reasons;
        }
        // The expanded word stays unquoted so that it can split: with `CMD="git push"`, `$CMD
        // main` is checked as git with push and main. The arguments have been split already and
        // are quoted to keep their bounds.
        std::string text = expanded;
        if (!arguments.empty()) {
            text += ' ';
            text += join_quoted(arguments);
        }
        ShellScan nested = scan.nested();
        append(reasons, check_command_text(text, feed, nested));
        return reasons;
    }
    // Which program runs depends on the files present or on the expansion, so the name cannot be
    // checked and the pattern is reported instead.
    if (has_glob_or_brace(w)) {
        reasons.push_back("запуск команды по шаблону имени (" + w + ")");
        return reasons;
    }

    std::string_view base = w;
    // Both kinds of slash are accepted, and lower case comes before the .exe test:
    // `C:\bin\Git.EXE` becomes git.exe and then git.
    if (const std::size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos)
        base.remove_prefix(slash + 1);
    std::string name = text::to_lower(base);
    if (name.ends_with(".exe"))
        name.resize(name.size() - 4);

    if (is_one_of(name, kFolderChanges)) {
        // Without an argument cd goes to the home folder, so that is the starting value; the first
        // argument that is not an option replaces it.
        std::string target = "~";
        for (const std::string& argument : arguments) {
            if (!argument.starts_with("-")) {
                target = argument;
                break;
            }
        }
        const std::string expanded = expand_path_vars(target, scan);
        // The folder is unknown if a variable or a command substitution remains after expansion,
        // or if it has the form ~name, which is some user's home folder. The size test guards the
        // look at the second character.
        const bool unknown = expanded.find('$') != std::string::npos || expanded.find('`') != std::string::npos
            || (expanded.size() > 1 && expanded[0] == '~' && expanded[1] != '/');
        // An unknown folder lies outside every project, so later relative paths ask.
        scan.set_current_folder(unknown ? std::string("/?") : resolve_target(target, scan));
        return reasons;
    }

    WrapperCheck checked = check_wrappers(name, arguments, feed, scan);
    // When a command that carries another already has reasons, the last look is left out, because
    // its arguments belong to the carried command. A carrier without reasons still gets that look.
    const bool carried = checked.carrier && !checked.reasons.empty();
    // A command that already asks about secrets (a secrets path in inline code, a key file it
    // writes) is not asked about them twice.
    const bool secrets_named = std::any_of(checked.reasons.begin(), checked.reasons.end(), [](const std::string& r) {
        return reason_category(r) == reason_category(kSecretsReason);
    });
    // The reasons are moved out here, so both flags above have to be worked out first.
    append(reasons, std::move(checked.reasons));
    // echo and printf print their arguments and do not open them, so a file name there is just
    // text. A secrets file they write to was judged with the redirections.
    if (carried || secrets_named || name == "git" || name == "echo" || name == "printf")
        return reasons;
    secret_argument_reason(name, arguments, scan, reasons);
    return reasons;
}

}  // namespace kavra::guard
