/*
 * Reads commits and branches out of git and turns them into JSON text for the panel, and switches
 * branches. Reading goes in three steps: git is run with a format that puts fixed separators
 * between fields, a parser splits the output into structs, and a writer turns the structs into
 * JSON. The order of fields in a format string and the indexes in its parser must change together.
 * Names and hashes coming from the caller are checked before they become git arguments.
 */
#include "workspace/git/git_history.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/text.hpp"
#include "core/json_string.hpp"

namespace kavra::workspace {

namespace {

// A signed decimal 64-bit number with an optional sign; 0 for anything else.
std::int64_t history_number(std::string_view text)
{
    // from_chars accepts a minus but no plus, so one plus is taken off by hand. "+12" gives 12,
    // "++12" gives 0.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "12a" gives 0, and so does a number too large for 64
    // bits.
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

// Splits at every occurrence of `separator`, empty items kept.
std::vector<std::string_view> history_split(std::string_view text, std::string_view separator)
{
    // The views point into `text`, which must outlive them. At least one item comes back, even for
    // empty text, so callers may read item 0 unchecked. The separator must not be empty, or the
    // loop would never advance.
    std::vector<std::string_view> items;
    while (true) {
        const auto at = text.find(separator);
        items.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + separator.size());
    }
    return items;
}

// Moves on by the length of each decoded character, so the inner bytes of a multi-byte character
// are not tested on their own.
bool history_has_white_space(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto c = text::decode_at(text, at);
        if (text::is_white_space(c.value))
            return true;
        at += c.length;
    }
    return false;
}

// Accepts 7 to 40 hex digits of either case. Neither "HEAD~1" nor anything beginning with a dash
// passes, so a value that gets through cannot be read by git as an option.
bool is_commit_hash(std::string_view hash)
{
    if (hash.size() < 7 || hash.size() > 40)
        return false;
    return std::all_of(hash.begin(), hash.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

// Writes the JSON by hand in a fixed key order. Strings go through append_json_string, since
// authors and subjects may hold quotes or control characters; commas come before every item but
// the first, so an empty list gives "[]".
std::string git_log_text(const std::vector<GitCommit>& commits)
{
    const auto names = [](std::string& out, const std::vector<std::string>& list) {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                out += ',';
            append_json_string(out, list[i]);
        }
        out += ']';
    };
    std::string out = "[";
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const GitCommit& commit = commits[i];
        if (i > 0)
            out += ',';
        out += "{\"hash\":";
        append_json_string(out, commit.hash);
        out += ",\"parents\":";
        names(out, commit.parents);
        out += ",\"author\":";
        append_json_string(out, commit.author);
        out += ",\"time\":" + std::to_string(commit.time);
        out += ",\"refs\":";
        names(out, commit.refs);
        out += commit.head ? ",\"head\":true" : ",\"head\":false";
        out += ",\"subject\":";
        append_json_string(out, commit.subject);
        out += '}';
    }
    out += ']';
    return out;
}

std::string git_branches_text(const std::vector<GitBranch>& branches)
{
    std::string out = "[";
    for (std::size_t i = 0; i < branches.size(); ++i) {
        const GitBranch& branch = branches[i];
        if (i > 0)
            out += ',';
        out += "{\"name\":";
        append_json_string(out, branch.name);
        out += branch.current ? ",\"current\":true" : ",\"current\":false";
        out += ",\"upstream\":";
        // A branch without an upstream keeps the key with null, so every object has the same keys.
        if (branch.upstream)
            append_json_string(out, *branch.upstream);
        else
            out += "null";
        out += ",\"updated\":" + std::to_string(branch.updated);
        out += '}';
    }
    out += ']';
    return out;
}

// Sorts git's decoration into the HEAD flag and plain names. "HEAD -> main, tag: v1, origin/main"
// sets head and gives "main", "метка v1" and "origin/main". A lone "HEAD" is a detached one: the
// flag is set but no name is added.
GitRefs parse_git_refs(std::string_view decoration)
{
    GitRefs out;
    for (std::string_view item : history_split(decoration, ", ")) {
        // An undecorated commit has an empty decoration, which splits into one empty item.
        if (item.empty())
            continue;
        if (item == "HEAD") {
            out.head = true;
        } else if (item.substr(0, 8) == "HEAD -> ") {
            out.head = true;
            out.refs.emplace_back(item.substr(8));
        } else if (item.substr(0, 5) == "tag: ") {
            out.refs.push_back("метка " + std::string(item.substr(5)));
        } else {
            out.refs.emplace_back(item);
        }
    }
    return out;
}

std::vector<GitCommit> parse_git_log(std::string_view output)
{
    std::vector<GitCommit> commits;
    for (std::string_view record : history_split(output, "\x1e")) {
        // Git puts a newline between records, so every record after the first begins with one, and
        // the piece after the last separator holds nothing else.
        record = text::trim(record);
        if (record.empty())
            continue;
        const auto fields = history_split(record, "\x1f");
        // The fields read below go up to index 5; a shorter record is dropped rather than read
        // past its end.
        if (fields.size() < 6)
            continue;
        GitCommit commit;
        commit.hash = std::string(fields[0]);
        std::string_view parents = fields[1];
        // Parents are separated by white space: a merge yields two or more, and a root commit,
        // whose field is empty, leaves the list empty.
        while (true) {
            parents = text::trim_start(parents);
            if (parents.empty())
                break;
            std::size_t end = 0;
            while (end < parents.size()) {
                const auto c = text::decode_at(parents, end);
                if (text::is_white_space(c.value))
                    break;
                end += c.length;
            }
            commit.parents.emplace_back(parents.substr(0, end));
            parents.remove_prefix(end);
        }
        commit.author = std::string(fields[2]);
        commit.time = history_number(fields[3]);
        GitRefs refs = parse_git_refs(fields[4]);
        commit.refs = std::move(refs.refs);
        commit.head = refs.head;
        commit.subject = std::string(fields[5]);
        commits.push_back(std::move(commit));
    }
    return commits;
}

std::vector<GitBranch> parse_git_branches(std::string_view output)
{
    std::vector<GitBranch> branches;
    for (std::string_view line : history_split(output, "\n")) {
        // Skips the empty piece after the last newline, and guarantees that fields[1] exists
        // below.
        if (line.find('\t') == std::string_view::npos)
            continue;
        const auto fields = history_split(line, "\t");
        GitBranch branch;
        // Git prints "*" for the checked-out branch and a space for the others. A line "*",
        // "main", "", "1700000000" between tabs gives the current branch main with no upstream.
        branch.current = fields[0] == "*";
        branch.name = std::string(fields[1]);
        if (fields.size() > 2 && !fields[2].empty())
            branch.upstream = std::string(fields[2]);
        if (fields.size() > 3)
            branch.updated = history_number(fields[3]);
        branches.push_back(std::move(branch));
    }
    return branches;
}

Result<std::vector<GitCommit>> git_log(const std::string& repo, std::optional<std::uint64_t> limit,
                                       const GitRunLimits& limits)
{
    // No limit means 100; 0 is raised to 1 and 9999 lowered to 500.
    const std::uint64_t count = std::clamp<std::uint64_t>(limit.value_or(100), 1, 500);
    // HEAD is named beside --branches so that commits on a detached HEAD are listed too. The
    // closing "--" tells git that what stands before it are revisions, not paths.
    auto output = run_git_read(repo,
                               {"log", "--no-ext-diff", "--no-textconv", "--date-order", "-n" + std::to_string(count),
                                "--format=%H%x1f%P%x1f%an%x1f%ct%x1f%D%x1f%s%x1e", "HEAD", "--branches", "--"},
                               limits);
    if (!output) {
        const std::string& text = output.error().message;
        // A repository without commits makes git fail with one of these texts; the panel should
        // then see an empty history, not an error.
        for (std::string_view empty : {"does not have any commits", "unknown revision", "bad default revision",
                                       "bad revision 'HEAD'"})
            if (text.find(empty) != std::string::npos)
                return std::vector<GitCommit>{};
        return std::move(output).error();
    }
    return parse_git_log(*output);
}

Result<std::string> git_show(const std::string& repo, const std::string& hash, const GitRunLimits& limits)
{
    if (!is_commit_hash(hash))
        return Error("неверный коммит");
    GitRunLimits bounded = limits;
    // Bounds what is kept of the output while git runs; cut_git_text then shapes the text for the
    // panel.
    bounded.keep_first_bytes = git_text_keep_bytes;
    auto output = run_git_read(repo,
                               {"show", "--no-color", "--no-ext-diff", "--no-textconv", "--stat", "--patch",
                                "--format=%H%nАвтор: %an <%ae>%nДата:  %ad%n%n%B", hash},
                               bounded);
    if (!output)
        return std::move(output).error();
    return cut_git_text(std::move(*output));
}

Result<std::vector<GitBranch>> git_branches(const std::string& repo, const GitRunLimits& limits)
{
    // Sorted by commit date, newest first. %09 is a tab, the separator parse_git_branches splits
    // at.
    auto output = run_git_read(repo,
                               {"for-each-ref", "--sort=-committerdate",
                                "--format=%(HEAD)%09%(refname:short)%09%(upstream:short)%09%(committerdate:unix)",
                                "refs/heads"},
                               limits);
    if (!output)
        return std::move(output).error();
    return parse_git_branches(*output);
}

Result<void> git_switch(const std::string& repo, const std::string& name, bool create, const GitRunLimits& limits)
{
    const std::string branch(text::trim(name));
    // A leading dash would be read by git as an option, and a branch name cannot hold white space
    // inside it.
    if (branch.empty() || branch.front() == '-' || history_has_white_space(branch))
        return Error("неверное имя ветки");
    // Untracked files are left out of this check, so they do not block a switch. It also runs when
    // creating, where a failing status still stops the call.
    auto status = run_git_read(repo, {"status", "--porcelain", "--untracked-files=no"}, limits);
    if (!status)
        return std::move(status).error();
    const bool dirty = !text::trim(*status).empty();
    // A new branch starts at the current commit, so uncommitted changes can simply stay in the
    // working tree; only moving to an existing branch needs a tidy one.
    if (!create && dirty)
        return Error("Есть незакоммиченные изменения — сделайте коммит или верните их, потом переключайтесь");
    auto switched = create ? run_git(repo, {"switch", "-c", branch}, limits) : run_git(repo, {"switch", branch}, limits);
    if (!switched)
        return std::move(switched).error();
    return {};
}

}  // namespace kavra::workspace
