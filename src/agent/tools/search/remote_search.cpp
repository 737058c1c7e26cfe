/*
 * Builds one shell command line for a file listing or a text search on a remote target, runs it
 * and shapes the printed bytes into the tool's result. Listed paths are matched against the glob
 * here, while a search is done on the target by rg or grep. The command builder and the output
 * parser are a pair: both go by the same output mode, and the parser relies on the NUL after names
 * and on the line numbers that the builder's options ask for.
 */
#include "agent/tools/search/remote_search.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/runtime/run_params.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/search/file_types.hpp"
#include "agent/tools/search/glob_tool.hpp"
#include "agent/tools/search/grep_tool.hpp"
#include "agent/tools/search/search_regex.hpp"
#include "agent/tools/shell/shell_command.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "core/walk/glob_pattern.hpp"
#include "workspace/files/file_search.hpp"
#include "workspace/remote/remote_files.hpp"
#include "workspace/remote/shell_quote.hpp"

namespace kavra::agent {

namespace {

constexpr std::size_t stderr_chars = 300;

// The folder the call searches: the input's `path` on the target, else the project folder;
// without trailing slashes.
std::string remote_folder(const RunParams& params, const Json& input)
{
    std::string folder = params.remote->path;
    if (auto path = input_string_field(input, "path"); path && !text::is_blank(*path)) {
        const std::string home = params.remote_facts ? params.remote_facts->home : std::string();
        folder = workspace::expand_remote_path(params.remote->path, home, *path);
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::uint64_t saturating_plus_one(std::uint64_t n)
{
    // Wrapping to 0 would turn the largest budget into `head -n 0`, which prints nothing.
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

// Used for the command and again for the result text, so the lines fetched and the lines shown
// follow from one limit.
std::uint64_t head_limit_of(const Json& input)
{
    std::uint64_t limit = input_u64(input, "head_limit").value_or(0);
    return limit == 0 ? grep_default_head_limit : limit;
}

// What a remote Grep printed, as the tool shows it: one line per file ("path", or "path:count"),
// or in content mode the matched lines "path:N:text", the context lines "path-N-text" and the
// "--" between groups. Only matched lines count as matches, and only their files as files.
struct GrepLines {
    std::vector<std::string> lines;
    // In content mode the lines marked ":"; otherwise equal to `files`, so in count mode it is not
    // the sum of the counts.
    std::uint64_t matches = 0;
    std::uint64_t files = 0;
};

// Names come ended by a NUL (rg --null, grep -Z), so a name may hold any other byte, a newline
// and a colon included. One "\r" at the end of a line is dropped.
GrepLines read_grep_output(std::string_view output, std::string_view mode)
{
    GrepLines read;
    // An unknown mode falls in with the file list, as it does in remote_grep_command; the two
    // tests must stay alike.
    if (mode != "content" && mode != "count") {
        std::size_t pos = 0;
        for (auto end = output.find('\0'); end != std::string_view::npos; end = output.find('\0', pos)) {
            if (end > pos)
                read.lines.emplace_back(output.substr(pos, end - pos));
            pos = end + 1;
        }
        read.matches = read.files = read.lines.size();
        return read;
    }
    std::vector<std::string_view> names;
    for (const auto& [path, whole_rest] : workspace::files::split_named_lines(output)) {
        std::string_view rest = whole_rest;
        if (rest.ends_with('\r'))
            rest.remove_suffix(1);
        if (path.empty()) {
            read.lines.emplace_back(rest);
            continue;
        }
        if (mode == "count") {
            // grep -c names every file searched; those without a match are left out.
            if (rest == "0")
                continue;
            read.lines.push_back(std::string(path) + ":" + std::string(rest));
            continue;
        }
        // What follows the name is a line number, a mark and the text: "12:foo" gives digits == 2
        // and the ":" of a match, "12-foo" the "-" of a context line. Without a number, or with
        // nothing after it, the line is dropped.
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        if (digits == 0 || digits == rest.size())
            continue;
        const char mark = rest[digits];
        if (mark != ':' && mark != '-')
            continue;
        read.lines.push_back(std::string(path) + mark + std::string(rest));
        if (mark == ':') {
            ++read.matches;
            names.push_back(path);
        }
    }
    if (mode == "count") {
        read.matches = read.files = read.lines.size();
        return read;
    }
    // unique removes adjacent repeats only, hence the sort; a file with three matched lines then
    // counts once.
    std::sort(names.begin(), names.end());
    read.files = static_cast<std::uint64_t>(std::unique(names.begin(), names.end()) - names.begin());
    return read;
}

// `params` is held by reference across the wait and must outlive the awaitable; `command` is owned
// here and moved on. Without a remote runner nothing is run and the result is an error.
boost::asio::awaitable<Result<workspace::RemoteOutput>> run_on_target(const RunParams& params, std::string command)
{
    auto runner = params.services ? params.services->remote : nullptr;
    if (!runner)
        co_return Error("удалённые проекты пока не поддерживаются");
    auto call = runner->run_remote(params.remote->target, std::move(command), std::nullopt,
                                   params.remote_file_limit);
    co_return co_await std::move(call);
}

}  // namespace

std::string remote_glob_command(std::string_view folder)
{
    // A folder that cannot be entered is reported on stdout with exit status 0, so remote_glob
    // sees it as ordinary output. The listing command runs inside the folder.
    return "cd " + sh_quote(folder) + " 2>/dev/null || { echo __NODIR; exit 0; }; "
           + workspace::files::remote_file_list_command();
}

Result<std::string> remote_grep_command(const Json& input, std::string_view folder, std::string& literal_note)
{
    const Json* pattern_field = input_field(input, "pattern");
    if (pattern_field == nullptr || !pattern_field->is_string() || pattern_field->get_ref<const std::string&>().empty())
        return Error{ErrorCode::invalid_argument, "не задано поле «pattern»"};
    const std::string& pattern = pattern_field->get_ref<const std::string&>();

    const bool caseless = input_flag(input, "-i") || input_flag(input, "case_insensitive");
    const bool multiline = input_flag(input, "multiline");
    const std::string_view mode = input_string_field(input, "output_mode").value_or("files_with_matches");
    // `context` is the default for both sides, a side's own field wins over it, and each side is
    // capped at 50: context 5 with -A 80 gives after 50 and before 5.
    const std::uint64_t context = input_first_u64(input, {"context", "-C"}).value_or(0);
    const std::uint64_t after = std::min<std::uint64_t>(input_first_u64(input, {"after_context", "-A"}).value_or(context), 50);
    const std::uint64_t before = std::min<std::uint64_t>(input_first_u64(input, {"before_context", "-B"}).value_or(context), 50);
    const std::uint64_t head_limit = head_limit_of(input);
    std::vector<std::string> globs;
    if (auto glob = input_string_field(input, "glob"))
        globs = split_glob_list(*glob);
    std::vector<std::string> type_globs;
    if (auto type = input_string_field(input, "type")) {
        auto listed = file_type_matcher(*type);
        if (!listed)
            return listed.error();
        type_globs = std::move(listed).value();
    }

    // The local compile only settles whether the pattern is taken as a regular expression or as
    // literal text; rg or grep on the target then reads the pattern by its own syntax.
    const bool valid = SearchRegex::compile(pattern, SearchOptions{caseless, multiline}).has_value();
    std::vector<std::string> rg{"rg", "--no-heading", "--color=never", "--max-columns=2000", "--no-messages", "--null"};
    // grep does not follow ignore files as rg does, so these two folders are left out by name.
    std::vector<std::string> grep{"grep", valid ? "-rIE" : "-rIF", "-Z", "--exclude-dir=.git",
                                  "--exclude-dir=node_modules"};
    literal_note.clear();
    if (!valid) {
        rg.push_back("-F");
        literal_note = literal_search_note(pattern);
    }
    if (caseless) {
        rg.push_back("-i");
        grep.push_back("-i");
    }
    if (multiline) {
        rg.push_back("-U");
        rg.push_back("--multiline-dotall");
    }
    if (mode == "content") {
        // The parser drops content lines that have no number, so -n is needed in both lists.
        for (auto* list : {&rg, &grep}) {
            list->push_back("-n");
            if (after != 0)
                list->push_back("-A" + std::to_string(after));
            if (before != 0)
                list->push_back("-B" + std::to_string(before));
        }
    } else if (mode == "count") {
        rg.push_back("--count-matches");
        grep.push_back("-c");
    } else {
        rg.push_back("-l");
        grep.push_back("-l");
    }
    for (const auto& glob : globs) {
        rg.push_back("--glob=" + glob);
        grep.push_back("--include=" + glob);
    }
    if (!type_globs.empty()) {
        // rg applies --glob and --type together, so a file has to pass both. grep takes several
        // --include options as alternatives: type globs beside the given ones would widen the
        // search, so they are passed only when there are no others.
        for (const auto& glob : type_globs) {
            rg.push_back("--type-add=kavra:" + glob);
            if (globs.empty())
                grep.push_back("--include=" + glob);
        }
        rg.push_back("--type=kavra");
    }
    // -e keeps a pattern that begins with "-" from being read as an option, and "--" does the same
    // for the folder.
    const std::string tail = "-e " + sh_quote(pattern) + " -- " + sh_quote(folder);
    // grep -c names every file it searched: the ones with no match ("<NUL>0" ends their line)
    // must not take the places that `head` leaves.
    const std::string count_filter = mode == "count" ? " | grep -av '[^0-9]0$'" : "";
    // One line past the budget: with no limit given, 250 makes a budget of 1000 and `head -n
    // 1001`.
    const std::string head = "head -n " + std::to_string(saturating_plus_one(grep_line_budget(head_limit)));
    // A list of files (-l) is NUL-ended names with no line feeds of their own: `head -n` counts
    // them with NUL and newline swapped, and they are swapped back after (`head -z` is GNU's
    // alone).
    const bool file_list = mode != "content" && mode != "count";
    // The name "a\nb" with its NUL reaches head as "a\0b\n", a single line, and leaves the second
    // tr as it was.
    const std::string limit = file_list ? "tr '\\n\\000' '\\000\\n' | " + head + " | tr '\\n\\000' '\\000\\n'" : head;
    // The limit stands after `fi`, so it cuts whichever branch ran, and the exit status is that of
    // the pipeline's last command, not grep's 1 for no match.
    return "if command -v rg >/dev/null 2>&1; then " + shell::shell_join(rg) + " " + tail + "; else "
           + shell::shell_join(grep) + " " + tail + count_filter + "; fi | " + limit;
}

boost::asio::awaitable<ToolOutcome> remote_glob(const RunParams& params, const Json& input)
{
    auto pattern_text = input_str(input, "pattern");
    if (!pattern_text)
        co_return ToolOutcome::error(pattern_text.error().message);
    const std::string folder = remote_folder(params, input);
    std::string_view pattern_view = *pattern_text;
    const std::string prefix = (folder == "/" ? std::string() : folder) + "/";
    if (pattern_view.starts_with(prefix))
        pattern_view.remove_prefix(prefix.size());
    auto pattern = walk::GlobPattern::compile(pattern_view);
    if (!pattern)
        co_return ToolOutcome::error("неверный шаблон: " + pattern.error().message);
    auto output = co_await run_on_target(params, remote_glob_command(folder));
    if (!output)
        co_return ToolOutcome::error(output.error().message);
    const std::string listing = text::to_valid_utf8(output->stdout_bytes);
    if (listing.starts_with("__NODIR"))
        co_return ToolOutcome::error("папки нет: " + folder);
    auto paths = glob_match_paths(folder, workspace::files::split_remote_file_list(listing), *pattern);
    std::sort(paths.begin(), paths.end());
    co_return glob_result(paths);
}

boost::asio::awaitable<ToolOutcome> remote_grep(const RunParams& params, const Json& input)
{
    const std::string folder = remote_folder(params, input);
    std::string note;
    auto command = remote_grep_command(input, folder, note);
    if (!command)
        co_return ToolOutcome::error(command.error().message);
    auto output = co_await run_on_target(params, std::move(command).value());
    if (!output)
        co_return ToolOutcome::error(output.error().message);
    const std::string mode(input_string_field(input, "output_mode").value_or("files_with_matches"));
    const GrepLines read = read_grep_output(text::to_valid_utf8(output->stdout_bytes), mode);
    const auto& lines = read.lines;
    // stderr matters only when no line was read: text there makes an error, silence means no
    // matches. Beside found lines it is ignored.
    if (lines.empty()) {
        if (!text::is_blank(output->stderr_text))
            co_return ToolOutcome::error("поиск на сервере: "
                                         + workspace::shorten_text(text::trim(output->stderr_text), stderr_chars));
        co_return ToolOutcome::ok("Совпадений нет" + note, Json{{"files", 0}, {"matches", 0}});
    }
    std::string text = grep_lines_text(lines, head_limit_of(input)) + note;
    // The numbers cover the lines read, not just those shown: 600 matched lines under a limit of
    // 250 are reported as 600 matches.
    co_return ToolOutcome::ok(std::move(text), Json{{"files", read.files}, {"matches", read.matches}});
}

}  // namespace kavra::agent
