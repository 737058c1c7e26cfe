/*
 * Turns git's porcelain v2 status into the panel's JSON. git_status finds the top folder of the
 * repository, runs the status there and hands the NUL-separated output to parse_git_status, which
 * sorts each file entry into the staged, changed or conflicted list. git_status_text then writes
 * such a result as JSON text. Parsing and writing run no git, so only git_status blocks.
 */
#include "workspace/git/git_status.hpp"

#include <limits>
#include <utility>

#include "core/text.hpp"
#include "core/json_string.hpp"

namespace kavra::workspace {

namespace {

// An unsigned 32-bit decimal count; anything else (empty, not digits, too large) is 0.
std::uint32_t status_count(std::string_view digits)
{
    if (digits.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the input is:
        // "4294967295" is kept, "4294967296" gives 0.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// Splits at single spaces into at most `most` fields, the last one keeping its spaces.
std::vector<std::string_view> status_fields(std::string_view text, std::size_t most)
{
    std::vector<std::string_view> fields;
    // Stops one short of `most`, so the remainder becomes the last field whole. With `most` 3, "M.
    // N... a b.txt" gives "M.", "N..." and "a b.txt".
    while (fields.size() + 1 < most) {
        const auto space = text.find(' ');
        if (space == std::string_view::npos)
            break;
        fields.push_back(text.substr(0, space));
        text.remove_prefix(space + 1);
    }
    fields.push_back(text);
    return fields;
}

bool status_starts_with(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

void add_status_entry(GitStatus& status, std::string_view xy, std::string path, std::optional<std::string> from)
{
    // x is the index side and y the working tree side; '.' means unchanged there and also stands
    // in for a missing letter.
    const char x = xy.size() > 0 ? xy[0] : '.';
    const char y = xy.size() > 1 ? xy[1] : '.';
    GitFile file{std::move(path), std::move(from), std::string(1, x), std::string(1, y)};
    // The two tests are independent: "MM" puts the file in both lists, "M." only in staged, ".M"
    // only in changed. Hence the copy here and the move only at the last use.
    if (x != '.' && x != '?')
        status.staged.push_back(file);
    if (y != '.')
        status.changed.push_back(std::move(file));
}

}  // namespace

std::string git_status_text(const GitStatus& status)
{
    const auto text_or_null = [](std::string& out, const std::optional<std::string>& value) {
        // A missing value becomes a bare null, which the reader can tell from an empty string.
        if (value)
            append_json_string(out, *value);
        else
            out += "null";
    };
    const auto files = [&](std::string& out, const std::vector<GitFile>& list) {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                out += ',';
            out += "{\"path\":";
            append_json_string(out, list[i].path);
            out += ",\"from\":";
            text_or_null(out, list[i].from);
            out += ",\"index\":";
            append_json_string(out, list[i].index);
            out += ",\"work\":";
            append_json_string(out, list[i].work);
            out += '}';
        }
        out += ']';
    };
    std::string out = "{\"repo\":";
    text_or_null(out, status.repo);
    out += ",\"branch\":";
    text_or_null(out, status.branch);
    out += ",\"upstream\":";
    text_or_null(out, status.upstream);
    out += ",\"ahead\":" + std::to_string(status.ahead);
    out += ",\"behind\":" + std::to_string(status.behind);
    out += ",\"staged\":";
    files(out, status.staged);
    out += ",\"changed\":";
    files(out, status.changed);
    out += ",\"conflicted\":";
    files(out, status.conflicted);
    out += '}';
    return out;
}

GitStatus parse_git_status(std::string_view output, std::optional<std::string> repo)
{
    std::vector<std::string_view> records;
    while (!output.empty()) {
        const auto nul = output.find('\0');
        records.push_back(output.substr(0, nul));
        // A last record without a closing NUL is still kept; output that ends in NUL adds no empty
        // record.
        if (nul == std::string_view::npos)
            break;
        output.remove_prefix(nul + 1);
    }

    GitStatus status;
    status.repo = std::move(repo);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = records[i];
        if (record.size() < 2)
            continue;
        if (status_starts_with(record, "# branch.head ")) {
            const std::string_view rest = record.substr(14);
            // With a detached HEAD git prints this word in place of a name, and the branch is left
            // empty.
            status.branch = rest == "(detached)" ? std::nullopt : std::optional<std::string>(rest);
        } else if (status_starts_with(record, "# branch.upstream ")) {
            status.upstream = std::string(record.substr(18));
        } else if (status_starts_with(record, "# branch.ab ")) {
            // The value looks like "+2 -1": two commits ahead of the upstream, one behind.
            for (std::string_view item : status_fields(record.substr(12), std::numeric_limits<std::size_t>::max())) {
                if (status_starts_with(item, "+"))
                    status.ahead = status_count(item.substr(1));
                else if (status_starts_with(item, "-"))
                    status.behind = status_count(item.substr(1));
            }
        } else if (status_starts_with(record, "1 ")) {
            // The path is the eighth field and may hold spaces, so the split must stop at exactly
            // 8.
            const auto fields = status_fields(record.substr(2), 8);
            if (fields.size() < 8)
                continue;
            add_status_entry(status, fields[0], std::string(fields[7]), std::nullopt);
        } else if (status_starts_with(record, "2 ")) {
            // A rename or copy has one more field than a "1" record, its score, which moves the
            // path to index 8.
            const auto fields = status_fields(record.substr(2), 9);
            if (fields.size() < 9)
                continue;
            // The old path is the record after this one, never a record of its own.
            std::optional<std::string> from;
            // Advancing i consumes the old path; otherwise a file named "1 x" would be read as an
            // entry.
            if (i + 1 < records.size())
                from = std::string(records[++i]);
            add_status_entry(status, fields[0], std::string(fields[8]), std::move(from));
        } else if (status_starts_with(record, "u ")) {
            const auto fields = status_fields(record.substr(2), 10);
            if (fields.size() < 10)
                continue;
            // Conflicts are marked "U" on both sides whatever letters git gave, such as "AA", and
            // go into neither of the other lists.
            status.conflicted.push_back(GitFile{std::string(fields[9]), std::nullopt, "U", "U"});
        } else if (status_starts_with(record, "? ")) {
            status.changed.push_back(GitFile{std::string(record.substr(2)), std::nullopt, "?", "?"});
        }
    }
    return status;
}

Result<GitStatus> git_status(const std::string& root, const GitRunLimits& limits)
{
    auto top = run_git_read(root, {"rev-parse", "--show-toplevel"}, limits);
    if (!top) {
        const std::string& text = top.error().message;
        // No repository, or no git here, is an empty status and not an error. The English text can
        // be matched because git runs with LC_ALL=C.
        if (text.find("not a git repository") != std::string::npos || text.find("не установлен") != std::string::npos)
            return GitStatus{};
        return std::move(top).error();
    }
    std::string repo(text::trim(*top));
    // git printed a plain path on the far side; it is put back into the project's URI so that the
    // next run goes to the same remote.
    if (auto remote = git_remote_root(root))
        repo = remote->uri_with_path(repo);
    // -z leaves paths unquoted and ends records with NUL, as the parser expects; "all" lists each
    // file in a new folder instead of the folder alone.
    auto output =
        run_git_read(repo, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"}, limits);
    if (!output)
        return std::move(output).error();
    return parse_git_status(*output, std::move(repo));
}

}  // namespace kavra::workspace
