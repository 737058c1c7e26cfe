/*
 * Lists one level of a folder, on this machine or on a remote target, as entries sorted for
 * display and marked when ignored. The local branch reads the folder itself and compares it with
 * what an ignore-aware walk keeps. The remote branch sends one shell script and parses its
 * NUL-separated output into the same entry type. Both end in sort_entries, and the JSON functions
 * turn the result into a list. Names are made valid UTF-8 before they reach an entry, while the
 * local ignore lookup uses the bytes as read.
 */
#include "workspace/files/folder_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/decimal.hpp"
#include "core/system_reason.hpp"
#include "core/text.hpp"
#include "core/url_encoding.hpp"
#include "core/walk/walker.hpp"
#include "workspace/files/files_text.hpp"
#include "workspace/remote/remote_run.hpp"
#include "core/shell_quote.hpp"

namespace kavra::workspace::files {

namespace fs = std::filesystem;

OrderedJson file_entry_json(const FileEntry& entry)
{
    OrderedJson json = OrderedJson::object();
    json["name"] = entry.name;
    json["path"] = entry.path;
    json["dir"] = entry.dir;
    json["size"] = entry.size;
    json["ignored"] = entry.ignored;
    return json;
}

OrderedJson file_entries_json(const std::vector<FileEntry>& entries)
{
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : entries)
        list.push_back(file_entry_json(entry));
    return list;
}

// Sorts a list of indexes instead of the entries, so each name is lowered once rather than at
// every comparison. The entries are then moved out in index order. Files B.txt and a.txt with a
// folder src come out as src, a.txt, B.txt.
void sort_entries(std::vector<FileEntry>& entries)
{
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(text::to_lower(entries[i].name), i);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].dir != entries[b].dir)
            return entries[a].dir;
        return keys[a].first < keys[b].first;
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

Result<std::vector<FileEntry>> list_dir_local(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        // errno is saved first because building the message may change it.
        const int failed = errno;
        return Error("не удалось открыть папку " + path + ": " + system_reason(failed));
    }

    // The entries the ignore rules keep, by name: one level, hidden entries included.
    std::unordered_set<std::string> kept;
    walk::WalkSettings settings;
    settings.skip_hidden = false;
    settings.sorted = false;
    settings.max_depth = 1;
    settings.every_kind = true;
    walk::walk_files(path, settings, [&](const walk::WalkEntry& entry) {
        kept.emplace(entry.relative);
        return walk::WalkStep::go_on;
    });

    std::vector<FileEntry> entries;
    const fs::path folder(path);
    while (dirent* e = ::readdir(dir)) {
        std::string_view raw(e->d_name);
        if (raw == "." || raw == "..")
            continue;
        fs::path full = folder / std::string(raw);
        struct stat st {};
        // stat follows links, so a link to a folder is listed as a folder, and a dangling link or
        // an entry removed since readdir is skipped.
        if (::stat(full.c_str(), &st) != 0)
            continue;
        FileEntry entry;
        entry.name = to_well_formed_utf8(raw);
        if (entry.name == ".DS_Store")
            continue;
        entry.path = to_well_formed_utf8(full.string());
        entry.dir = S_ISDIR(st.st_mode);
        entry.size = entry.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
        // The raw name is looked up, since the cleaned one may differ from what the walk stored;
        // .git is marked whatever the walk kept.
        entry.ignored = raw == ".git" || !kept.contains(std::string(raw));
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    sort_entries(entries);
    return entries;
}

// Exit status 2 is what list_dir_remote reads as a folder that cannot be entered. The empty
// -printf probe picks find where it supports that option, else a glob loop that measures files
// with wc. There the three patterns cover plain names, dot names and names starting with two dots,
// leaving out . and .., and the -e test drops a pattern that matched nothing.
std::string remote_listing_script(std::string_view posix_path)
{
    std::string script = "cd " + sh_quote(posix_path) + " || exit 2\n";
    // Every record ends with a NUL, so a name holding a newline stays one name; check-ignore
    // reads and answers NUL-ended names too, unquoted. Its answers follow a lone "I" record.
    script += "if find -L . -mindepth 1 -maxdepth 1 -printf '' >/dev/null 2>&1; then "
              "find -L . -mindepth 1 -maxdepth 1 -printf 'E\\t%y\\t%s\\t%f\\0' 2>/dev/null; "
              "else for f in * .[!.]* ..?*; do [ -e \"$f\" ] || continue; if [ -d \"$f\" ]; then "
              "printf 'E\\td\\t0\\t%s\\0' \"$f\"; else printf 'E\\tf\\t%s\\t%s\\0' "
              "\"$(wc -c < \"$f\" | tr -d ' ')\" \"$f\"; fi; done; fi\n";
    script += "if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then printf 'I\\0'; "
              "for f in * .[!.]* ..?*; do [ -e \"$f\" ] || [ -L \"$f\" ] || continue; printf '%s\\0' \"$f\"; done "
              "| git check-ignore -z --stdin 2>/dev/null; fi";
    return script;
}

namespace {

// A name the far side printed that cannot lead out of the listed folder.
bool is_plain_entry_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::vector<FileEntry> parse_remote_listing(std::string_view output, const RemotePath& folder)
{
    // Decoded once as a whole, so entry names and ignored names get the same replacements and
    // still match. The views below point into this string.
    std::string decoded = to_well_formed_utf8(output);
    // NUL-ended records: the entries, then (inside a work tree) "I" and the ignored names.
    std::vector<std::string_view> lines;
    std::unordered_set<std::string_view> ignored;
    bool in_ignored = false;
    std::size_t pos = 0;
    for (auto end = std::string_view(decoded).find('\0'); end != std::string_view::npos;
         end = std::string_view(decoded).find('\0', pos)) {
        const std::string_view record = std::string_view(decoded).substr(pos, end - pos);
        pos = end + 1;
        if (in_ignored)
            ignored.insert(record);
        else if (record == "I")
            in_ignored = true;
        else
            lines.push_back(record);
    }

    std::string base(text::without_trailing_slashes(folder.path));
    std::vector<FileEntry> entries;
    for (std::string_view line : lines) {
        if (line.size() < 2 || !line.starts_with("E\t"))
            continue;
        std::string_view rest = line.substr(2);
        auto tab1 = rest.find('\t');
        if (tab1 == std::string_view::npos)
            continue;
        auto tab2 = rest.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos)
            continue;
        std::string_view kind = rest.substr(0, tab1);
        std::string_view size = rest.substr(tab1 + 1, tab2 - tab1 - 1);
        // The name is the remainder after the second tab, so tabs inside it survive: fields E, f,
        // 120 and a.txt give a 120-byte file a.txt.
        std::string_view name = rest.substr(tab2 + 1);
        if (!is_plain_entry_name(name) || name == ".DS_Store")
            continue;
        FileEntry entry;
        entry.name = std::string(name);
        entry.path = folder.uri_with_path(base + "/" + entry.name);
        entry.dir = kind == "d";
        // An unreadable size counts as 0 rather than dropping the entry.
        entry.size = entry.dir ? 0 : parse_unsigned<std::uint64_t>(size).value_or(0);
        entry.ignored = name == ".git" || ignored.contains(name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::vector<FileEntry>> list_dir_remote(const RemotePath& folder, std::chrono::milliseconds limit,
                                               SingleFlight& flights)
{
    // Only the run is shared; each caller parses and sorts its own entries.
    auto output = flights.run("fs_list " + folder.to_uri(), [&] {
        return run_remote_blocking(folder.target, remote_listing_script(folder.path), limit);
    });
    if (!output)
        return std::move(output).error();
    // Status 1 is not treated as a failure: git check-ignore, the script's last command in a work
    // tree, exits with 1 when nothing is ignored.
    if (output->status == 2)
        return Error("не удалось открыть папку " + folder.path + " на сервере");
    auto entries = parse_remote_listing(output->stdout_bytes, folder);
    sort_entries(entries);
    return entries;
}

}  // namespace kavra::workspace::files
