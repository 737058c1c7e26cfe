/*
 * Finds the command or script that a shell, `eval`, `xargs`, `find`, `cmd` or a runner such as
 * `flock` carries, and puts it through the scanner again. check_wrappers picks a helper by command
 * name, and the helper steps over the carrier's own options to reach the inner part. Script text
 * goes to scan_script; words that are already split are quoted and go to check_command_text. Both
 * use a nested scan made from the caller's ShellScan. The findings come back as a list of reasons,
 * and a name that matches no carrier ends at scan.classify.
 */
#include "agent/guard/wrappers.hpp"

#include "core/text.hpp"

#include <array>

#include "agent/guard/arguments.hpp"
#include "agent/guard/shell_paths.hpp"
#include "agent/guard/simple_command.hpp"
#include "agent/guard/words.hpp"

namespace kavra::guard {

namespace {

// Shared by check_shell, check_shell_feed and the `source` branch, so that a streamed script gives
// the same reason whichever way it was written.
constexpr std::string_view kShellStreamReason = "запуск скрипта из потока (… | sh)";
constexpr std::array<std::string_view, 8> kShells = {"sh", "bash", "zsh", "ksh", "csh", "fish", "dash", "tcsh"};
// Options that use up the next word as their value. The whole word has to match, so `-n 1` counts
// as two words, while `-n1` and `--max-args=1` miss the list and count as one.
constexpr std::array<std::string_view, 13> kXargsValueOptions = {
    "-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "--replace", "--max-args", "--arg-file", "--delimiter",
    "--max-procs"};
// The `-exec` and `-ok` forms belong to find, the `-x` and `--exec` forms to fd; check_find serves
// both programs with one list.
constexpr std::array<std::string_view, 8> kFindActions = {
    "-exec", "-execdir", "-ok", "-okdir", "-x", "-X", "--exec", "--exec-batch"};

// With `quote` set, the words are meant to keep their limits when the text is parsed again.
// Without it they are split afresh, as `eval` does: {"rm", "a b"} becomes `rm a b`, which is three
// words.
std::string join(std::span<const std::string> words, bool quote)
{
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += quote ? shell_quote(words[i]) : words[i];
    }
    return text;
}

// For text that a shell will parse itself, where operators and several commands in a row count.
// Words that are already split go through check_nested_command instead.
std::vector<std::string> scan_nested(std::string_view script, ShellScan& scan)
{
    ShellScan nested = scan.nested();
    return scan_script(script, nested);
}

// The words have been through splitting and quote removal once, so they are quoted again before
// they become text. Otherwise a `;` or a blank inside one argument would be read as shell syntax.
std::vector<std::string> check_nested_command(std::span<const std::string> words, StdinFeed feed, ShellScan& scan)
{
    ShellScan nested = scan.nested();
    return check_command_text(join(words, true), feed, nested);
}

std::vector<std::string> check_shell_feed(const StdinFeed& feed, ShellScan& scan);

// Walks the options until it is clear where the script comes from: the word after a `-c`, a script
// operand, or standard input. The first of these that is met decides the result.
std::vector<std::string> check_shell(std::span<const std::string> arguments, const StdinFeed& feed, ShellScan& scan)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty())
            return {};
        // Has to come before the search for `c` below: `--norc` and `--rcfile` contain that letter
        // but carry no script.
        if (argument == "-" || argument.starts_with("--"))
            continue;
        // Finds `c` inside a cluster as well, so `bash -lc 'ls'` takes `ls` as the script. Words
        // after the script are its positional parameters and are not scanned.
        if (argument[0] == '-' && argument.find('c') != std::string::npos) {
            if (i + 1 < arguments.size())
                return scan_nested(arguments[i + 1], scan);
            return {};
        }
        // With `-s` the shell reads standard input even when more words follow, so those must not
        // be taken for a script name.
        if (argument == "-s")
            break;
        // "+x" and the like switch options off; they are options too.
        if (argument[0] == '-' || argument[0] == '+')
            continue;
        // A script read from a process substitution or a descriptor is a stream, as
        // `… | sh` is; one read from standard input is what the shell is fed.
        switch (script_source(expand_path_vars(argument, scan))) {
        case ScriptSource::stream:
            return {std::string(kShellStreamReason)};
        case ScriptSource::standard_input:
            return check_shell_feed(feed, scan);
        case ScriptSource::file:
            break;
        }
        // The first word that is no option names the script, and the rest are its arguments. Going
        // on with the loop would misread an argument such as `-c` as an option of the shell.
        return {};
    }
    // Reached after `-s`, or when there were options alone or no arguments at all, as in `sh -x`.
    return check_shell_feed(feed, scan);
}

// A shell that reads its script from standard input.
std::vector<std::string> check_shell_feed(const StdinFeed& feed, ShellScan& scan)
{
    // Piped content is not known here, so the pipe itself is the reason. Text that is known is
    // scanned like a `-c` script, and the two remaining kinds give no reason.
    switch (feed.kind) {
    case StdinFeed::Kind::piped:
        return {std::string(kShellStreamReason)};
    case StdinFeed::Kind::text:
        return scan_nested(feed.text, scan);
    case StdinFeed::Kind::nothing:
    case StdinFeed::Kind::file:
        break;
    }
    return {};
}

// Steps over the options of xargs and checks the rest as a command. In `xargs -n 1 rm x`, `-n`
// moves the index from 0 to 2, so the inner command is `rm x`.
std::vector<std::string> check_xargs(std::span<const std::string> arguments, ShellScan& scan)
{
    std::size_t i = 0;
    while (i < arguments.size()) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-')
            break;
        if (is_one_of(argument, kXargsValueOptions))
            ++i;
        ++i;
    }
    // Options with no command after them, or a value option as the last word, which moves the
    // index past the end; subspan must not be called with such an offset.
    if (i >= arguments.size())
        return {};
    // The inner command gets a piped feed, the kind that check_shell_feed answers with the stream
    // reason.
    return check_nested_command(arguments.subspan(i), {StdinFeed::Kind::piped, {}}, scan);
}

// Collects reasons from three sources: `-delete`, the actions that write a file, and the actions
// that run a command. One call can yield several reasons.
std::vector<std::string> check_find(std::span<const std::string> arguments, ShellScan& scan)
{
    std::vector<std::string> reasons;
    bool deletes = false;
    for (const std::string& argument : arguments)
        deletes = deletes || argument == "-delete";
    // The start points are the words before the first option, `!` or `(`. One of them outside
    // temporary scratch space is enough for a reason.
    if (deletes) {
        std::size_t starts = 0;
        bool all_scratch = true;
        for (const std::string& argument : arguments) {
            if (argument.starts_with("-") || argument == "!" || argument == "(")
                break;
            ++starts;
            all_scratch = all_scratch && is_temp_scratch(argument, scan);
        }
        // No start point counts as not scratch, because find may then work in the current
        // directory. `find -L DIR -delete` also ends here with a count of zero, since `-L` stops
        // the count before DIR.
        if (starts == 0 || !all_scratch)
            reasons.emplace_back("удаление файлов (find -delete)");
    }
    // Every action runs, so every one is checked.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-fprint" || argument == "-fprint0" || argument == "-fprintf" || argument == "-fls") {
            if (i + 1 < arguments.size())
                if (auto reason = write_target_reason(arguments[i + 1], scan))
                    reasons.push_back(std::move(*reason));
            continue;
        }
        if (!is_one_of(argument, kFindActions))
            continue;
        // The inner command runs up to its terminator, or to the last word if there is none, as
        // with `fd PATTERN -x COMMAND`. For `-exec rm {} ;` with `-exec` at 1, `end` is 4 and the
        // two words `rm {}` are checked.
        std::size_t end = i + 1;
        while (end < arguments.size() && arguments[end] != ";" && arguments[end] != "+" && arguments[end] != "\\;")
            ++end;
        if (end > i + 1)
            append(reasons, check_nested_command(arguments.subspan(i + 1, end - i - 1), {}, scan));
        // Leaves the index on the terminator, and the loop's own step moves past it, so the words
        // of the inner command are not read as find's options.
        i = end;
    }
    return reasons;
}

// Linux programs that run the command after their own options.
struct Runner {
    // Says what the first word after the options means, and so where check_runner finds the inner
    // command.
    enum class Positional {
        command,            // the first word is the command
        file_then_command,  // flock: a lock file, then the command
        value_then_command, // chrt, taskset: a priority or CPU mask, then the command
        applet,             // busybox: the first word is the command
        output_file,        // script: a typescript file; no command
    };
    std::string_view name;
    // Each letter is an option without a value, so more letters may follow it in the same word.
    std::string_view short_flags;
    // The value of these letters is the rest of the word or, if nothing is left, the next word.
    std::string_view short_values;
    std::string_view short_attached;  // options whose value can only be attached (-n1024)
    // Compared with the part before any `=`. Options whose value can only follow an `=` belong
    // here too, such as `--nofile=1024` of prlimit, because they never use up the next word.
    std::array<std::string_view, 20> long_flags;
    std::array<std::string_view, 14> long_values;
    Positional positional = Positional::command;
    std::string_view no_command;     // short options that name a running process instead of a command
    std::string_view script_option;  // short option whose value is a shell script
    std::string_view output_option;  // short options whose value is a file written
    std::array<std::string_view, 4> output_long;  // long options whose value is a file written
};

// An option missing from a row makes check_runner report the whole command, so the rows need to be
// complete. The prlimit row fills all 20 flag slots and the strace row all 14 value slots; one
// more name there needs a larger array in Runner. The row count must match too: a spare row would
// have an empty name.
const std::array<Runner, 14> kRunners = {{
    {"setsid", "cfwhV", "", "", {"--ctty", "--fork", "--wait", "--help", "--version"}, {}},
    {"flock", "sxenuoFhV", "wEc", "", {"--shared", "--exclusive", "--unlock", "--nonblock", "--nb", "--no-fork", "--close", "--verbose", "--help", "--version"},
     {"--wait", "--timeout", "--conflict-exit-code", "--command"}, Runner::Positional::file_then_command, "", "c"},
    {"chrt", "abdefiormRvhVp", "TPD", "", {"--all-tasks", "--batch", "--deadline", "--ext", "--fifo", "--idle", "--other", "--rr", "--reset-on-fork", "--max", "--pid", "--verbose", "--help", "--version"},
     {"--sched-runtime", "--sched-period", "--sched-deadline"}, Runner::Positional::value_then_command, "pm"},
    {"taskset", "apchV", "", "", {"--all-tasks", "--pid", "--cpu-list", "--help", "--version"}, {},
     Runner::Positional::value_then_command, "p"},
    {"prlimit", "hV", "po", "cdefilmnqrstuvxy", {"--noheadings", "--raw", "--verbose", "--help", "--version", "--core", "--data", "--nice", "--fsize", "--sigpending", "--memlock", "--rss", "--nofile", "--msgqueue", "--rtprio", "--stack", "--cpu", "--nproc", "--as", "--locks"},
     {"--pid", "--output"}, Runner::Positional::command, "p"},
    {"unshare", "muinpUCTfrchV", "RwSGl", "", {"--mount", "--uts", "--ipc", "--net", "--pid", "--user", "--cgroup", "--time", "--fork", "--map-root-user", "--map-current-user", "--kill-child", "--mount-proc", "--map-auto", "--keep-caps", "--help", "--version", "--rttime"},
     {"--root", "--wd", "--setuid", "--setgid", "--propagation", "--setgroups", "--map-user", "--map-group", "--map-users", "--map-groups", "--monotonic", "--boottime", "--load-interp"}},
    {"systemd-inhibit", "h", "", "", {"--list", "--no-pager", "--no-legend", "--help", "--version"}, {"--what", "--who", "--why", "--mode"}},
    {"xvfb-run", "alh", "efnpsw", "", {"--auto-servernum", "--listen-tcp", "--help"},
     {"--error-file", "--auth-file", "--server-num", "--xauth-protocol", "--server-args", "--wait"},
     Runner::Positional::command, "", "", "ef", {"--error-file", "--auth-file"}},
    {"fakeroot", "uhv", "lsib", "", {"--unknown-is-real", "--help", "--version"}, {"--lib", "--faked"}},
    {"busybox", "", "", "", {}, {}, Runner::Positional::applet},
    {"strace", "cCdDfFhikqrtTvVwxyzZn", "abeEIoOpPsSuUX", "", {"--help", "--version", "--summary-only", "--summary", "--follow-forks", "--output-separately", "--instruction-pointer", "--stack-trace", "--debug", "--no-abbrev", "--quiet", "--relative-timestamps", "--absolute-timestamps", "--syscall-times", "--timestamps", "--verbose", "--decode-fds", "--seccomp-bpf", "--summary-wall-clock"},
     {"--output", "--trace", "--signal", "--status", "--attach", "--env", "--user", "--string-limit", "--summary-sort-by", "--columns", "--trace-path", "--inject", "--fault", "--abbrev"}, Runner::Positional::command, "p", "", "o", {"--output"}},
    {"ltrace", "bcCdfhiLrStTV", "aAeFlnopsuwxXD", "", {"--help", "--version", "--demangle", "--indent", "--align"},
     {"--output", "--library", "--config"}, Runner::Positional::command, "p", "", "o", {"--output"}},
    // GNU time: -o names the file its report goes to.
    {"time", "apvqV", "fo", "", {"--append", "--portability", "--verbose", "--quiet", "--version", "--help"},
     {"--output", "--format"}, Runner::Positional::command, "", "", "o", {"--output"}},
    {"script", "aefqhV", "cTIOBmEo", "t", {"--append", "--return", "--flush", "--quiet", "--help", "--version", "--timing"},
     {"--command", "--log-timing", "--log-in", "--log-out", "--log-io", "--logging-format", "--echo", "--output-limit"},
     Runner::Positional::output_file, "", "c", "TIOB", {"--log-timing", "--log-in", "--log-out", "--log-io"}},
}};

// Gives the long name of a short option, so that check_runner can treat both spellings alike. `c`
// and `o` depend on the runner: for strace, `c` is a plain flag and yields an empty name.
std::string_view long_for(const Runner& runner, char letter)
{
    if (letter == 'c' && !runner.script_option.empty())
        return "--command";
    if (letter == 'o' && !runner.output_option.empty())
        return "--output";
    if (letter == 'p')
        return "--pid";
    if (letter == 'm')
        return "--max";
    return {};
}

// Reads the runner's options from its table row, then checks what is left according to
// `positional`. Reasons found on the way, such as for an output file, are kept even when the parse
// stops early.
std::vector<std::string> check_runner(const Runner& runner, std::span<const std::string> arguments,
                                      const StdinFeed& feed, ShellScan& scan)
{
    std::vector<std::string> reasons;
    const std::string unknown = "запуск команды через обёртку (" + std::string(runner.name) + ")";
    bool no_command = false;
    bool script_given = false;
    // Handles the effect of one option, short or long. `letter` is 0 for a long option, and
    // `value` is empty for a flag or when the words ran out, in which case there is nothing to
    // scan or write.
    const auto apply = [&](char letter, std::string_view long_name, const std::optional<std::string>& value) {
        const bool script = (letter != 0 && runner.script_option.find(letter) != std::string_view::npos)
            || (!runner.script_option.empty() && long_name == "--command");
        const bool output = (letter != 0 && runner.output_option.find(letter) != std::string_view::npos)
            || (!long_name.empty() && is_one_of(long_name, runner.output_long));
        if (script && value) {
            script_given = true;
            append(reasons, scan_nested(*value, scan));
        }
        // A report, log or typescript file asks as a redirection to it would.
        if (output && value)
            if (auto reason = output_target_reason(*value, scan))
                reasons.push_back(std::move(*reason));
        if (letter != 0 && runner.no_command.find(letter) != std::string_view::npos)
            no_command = true;
        // Catches the long spelling: for prlimit `p` maps to `--pid`, so `--pid=12` sets the flag
        // just as `-p 12` does.
        for (char c : runner.no_command)
            if (!long_name.empty() && long_name == long_for(runner, c))
                no_command = true;
    };

    std::size_t i = 0;
    while (i < arguments.size()) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.size() < 2 || argument[0] != '-')
            break;
        if (runner.positional == Runner::Positional::applet)
            return reasons;  // busybox --list, --help and the like run nothing
        if (argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            // Without an `=` the position is npos and substr keeps the whole word. The view stays
            // valid when `i` moves on, since `argument` remains bound to the same element.
            const std::string_view name = std::string_view(argument).substr(0, equals);
            if (is_one_of(name, runner.long_values)) {
                std::optional<std::string> value;
                if (equals != std::string::npos)
                    value = argument.substr(equals + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                apply(0, name, value);
            } else if (is_one_of(name, runner.long_flags)) {
                apply(0, name, std::nullopt);
            } else {
                // It is not known whether an unlisted option takes a value, so the start of the
                // inner command can't be told. The runner itself becomes the reason.
                reasons.push_back(unknown);
                return reasons;
            }
            ++i;
            continue;
        }
        // In `flock -xw 5 LOCK ls`, `x` is a flag and the loop goes on; `w` ends the word, so it
        // takes `5` from the next one. Parsing then resumes at `LOCK`.
        for (std::size_t j = 1; j < argument.size(); ++j) {
            const char letter = argument[j];
            if (runner.short_values.find(letter) != std::string_view::npos) {
                std::optional<std::string> value;
                if (j + 1 < argument.size())
                    value = argument.substr(j + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                apply(letter, long_for(runner, letter), value);
                break;
            }
            // The rest of the word is the value, as in `-n1024`, and the next word is left alone.
            if (runner.short_attached.find(letter) != std::string_view::npos)
                break;
            if (runner.short_flags.find(letter) != std::string_view::npos) {
                apply(letter, long_for(runner, letter), std::nullopt);
                continue;
            }
            reasons.push_back(unknown);
            return reasons;
        }
        ++i;
    }
    if (no_command || script_given || i >= arguments.size())
        return reasons;
    switch (runner.positional) {
    case Runner::Positional::output_file:
        // This first word is a file that gets written, not a command to look into.
        if (auto reason = output_target_reason(arguments[i], scan))
            reasons.push_back(std::move(*reason));
        return reasons;
    case Runner::Positional::file_then_command:
    case Runner::Positional::value_then_command:
        // Steps over the lock file, priority or CPU mask. This may reach the end, which is why the
        // index is tested again before the inner command is checked.
        ++i;
        // `flock FILE -c COMMAND` gives the script after the file.
        if (runner.name == "flock" && i < arguments.size() && (arguments[i] == "-c" || arguments[i] == "--command")) {
            if (i + 1 < arguments.size())
                append(reasons, scan_nested(arguments[i + 1], scan));
            return reasons;
        }
        break;
    case Runner::Positional::command:
    case Runner::Positional::applet:
        break;
    }
    // The inner command inherits the runner's standard input, so the feed is passed on unchanged:
    // in `… | setsid sh` the shell still counts as piped.
    if (i < arguments.size())
        append(reasons, check_nested_command(arguments.subspan(i), feed, scan));
    return reasons;
}

}  // namespace

// The word at `position` is itself part of the script. The join is unquoted, so the text is parsed
// afresh.
std::vector<std::string> scan_inner_script(std::span<const std::string> arguments, std::size_t position,
                                           ShellScan& scan)
{
    // A position past the end must not reach subspan; the script is then empty.
    if (position >= arguments.size())
        return scan_nested("", scan);
    return scan_nested(join(arguments.subspan(position), false), scan);
}

// Tries the carriers by exact name and returns from the first that matches. The classifier is
// asked last, so it sees just the commands that no branch has answered.
WrapperCheck check_wrappers(std::string_view name, std::span<const std::string> arguments, const StdinFeed& feed,
                            ShellScan& scan)
{
    if (is_one_of(name, kShells))
        return {check_shell(arguments, feed, scan), true};
    // `source FILE` and `. FILE` run the file in the shell itself.
    if ((name == "source" || name == ".") && !arguments.empty()) {
        switch (script_source(expand_path_vars(arguments[0], scan))) {
        case ScriptSource::stream:
            return {{std::string(kShellStreamReason)}, true};
        case ScriptSource::standard_input:
            return {check_shell_feed(feed, scan), true};
        // A plain file matches none of the branches below and so ends at the classifier, under the
        // name `source` or `.`.
        case ScriptSource::file:
            break;
        }
    }
    if (name == "eval")
        return {scan_nested(join(arguments, false), scan), true};
    if (name == "powershell" || name == "pwsh") {
        constexpr std::array<std::string_view, 3> options = {"-Command", "-command", "-c"};
        if (auto script = option_value(arguments, options))
            return {scan_nested(*script, scan), true};
        return {{}, true};
    }
    if (name == "cmd") {
        // Switches before `/c` are passed over, and everything after it is the script: `cmd /s /C
        // del x` gives `del x`.
        for (std::size_t i = 0; i < arguments.size(); ++i)
            if (text::equals_ascii_nocase(arguments[i], "/c") || text::equals_ascii_nocase(arguments[i], "/k"))
                return {scan_inner_script(arguments, i + 1, scan), true};
        return {{}, true};
    }
    if (name == "xargs")
        return {check_xargs(arguments, scan), true};
    // Not marked as a carrier, because find has arguments of its own, such as start points, that
    // still need to be looked at.
    if (name == "find" || name == "fd" || name == "fdfind")
        return {check_find(arguments, scan), false};
    for (const Runner& runner : kRunners)
        if (runner.name == name)
            return {check_runner(runner, arguments, feed, scan), true};
    std::vector<std::string> reasons;
    if (auto reason = scan.classify(name, arguments, feed))
        reasons.push_back(std::move(*reason));
    return {std::move(reasons), false};
}

}  // namespace kavra::guard
