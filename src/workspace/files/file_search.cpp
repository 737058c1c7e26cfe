#include "workspace/files/file_search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/decimal.hpp"
#include "core/ordered_work.hpp"
#include "core/text.hpp"
#include "core/url_encoding.hpp"
#include "core/walk/walker.hpp"
#include "workspace/files/files_text.hpp"
#include "workspace/files/regular_file.hpp"
#include "workspace/remote/remote_run.hpp"
#include "core/shell_quote.hpp"

namespace kavra::workspace::files {

std::size_t effective_find_limit(std::optional<std::uint64_t> limit)
{
    if (!limit)
        return find_default_limit;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, find_max_limit));
}

std::string name_query(std::string_view query)
{
    return text::to_lower(text::trim(query));
}

bool NameRanking::consider(std::string_view path)
{
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (text::to_lower(name).find(query_) != std::string::npos) {
        by_name_.emplace_back(path);
        return true;
    }
    if (text::to_lower(path).find(query_) != std::string::npos)
        by_path_.emplace_back(path);
    return false;
}

std::vector<std::string> NameRanking::take(std::size_t limit)
{
    auto order = [](const std::string& a, const std::string& b) {
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b;
    };
    std::sort(by_name_.begin(), by_name_.end(), order);
    std::sort(by_path_.begin(), by_path_.end(), order);
    std::vector<std::string> result;
    for (auto* group : {&by_name_, &by_path_})
        for (auto& path : *group) {
            if (result.size() >= limit)
                return result;
            result.push_back(std::move(path));
        }
    return result;
}

namespace {

bool is_local_folder(const std::string& root)
{
    struct stat st {};
    return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> find_files_local(const std::string& root, std::string_view query, std::size_t limit,
                                          std::size_t max_walked)
{
    std::string wanted = name_query(query);
    if (wanted.empty() || limit == 0 || !is_local_folder(root))
        return {};
    NameRanking ranking(wanted);
    walk::WalkSettings settings;
    settings.sorted = false;
    settings.every_kind = true;
    // The root itself is the walk's first item.
    std::size_t walked = 1;
    walk::walk_files(root, settings, [&](const walk::WalkEntry& entry) {
        if (++walked > max_walked)
            return walk::WalkStep::stop;
        if (entry.kind != walk::WalkKind::file)
            return walk::WalkStep::go_on;
        ranking.consider(to_well_formed_utf8(entry.relative));
        return ranking.name_matches() >= limit ? walk::WalkStep::stop : walk::WalkStep::go_on;
    });
    return ranking.take(limit);
}

std::string remote_file_list_command()
{
    // `head -n` counts lines: the names pass it with NUL and newline swapped, and are swapped
    // back after, so the cap counts names (`head -z` is GNU's alone).
    return "if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git ls-files -z -co --exclude-standard "
           "2>/dev/null; else find . -type f -not -path '*/.*' -not -path '*/node_modules/*' -print0 2>/dev/null; "
           "fi | tr '\\n\\000' '\\000\\n' | head -n 200000 | tr '\\n\\000' '\\000\\n'";
}

std::vector<std::string_view> split_remote_file_list(std::string_view listing)
{
    std::vector<std::string_view> names;
    std::size_t pos = 0;
    for (auto end = listing.find('\0'); end != std::string_view::npos; end = listing.find('\0', pos)) {
        std::string_view name = listing.substr(pos, end - pos);
        pos = end + 1;
        if (name.starts_with("./"))
            name.remove_prefix(2);
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

std::string remote_find_script(std::string_view posix_root)
{
    return "cd " + sh_quote(posix_root) + " || exit 2; " + remote_file_list_command();
}

Result<std::vector<std::string>> find_files_remote(const RemotePath& root, std::string_view query, std::size_t limit,
                                                   std::chrono::milliseconds time_limit)
{
    std::string wanted = name_query(query);
    if (wanted.empty() || limit == 0)
        return std::vector<std::string>{};
    auto output = run_remote_blocking(root.target, remote_find_script(root.path), time_limit);
    if (!output)
        return std::move(output).error();
    std::string decoded = to_well_formed_utf8(output->stdout_bytes);
    NameRanking ranking(wanted);
    for (std::string_view name : split_remote_file_list(decoded))
        ranking.consider(name);
    return ranking.take(limit);
}

OrderedJson grep_hits_json(const std::vector<GrepHit>& hits)
{
    OrderedJson list = OrderedJson::array();
    for (const auto& hit : hits) {
        OrderedJson json = OrderedJson::object();
        json["path"] = hit.path;
        json["line"] = hit.line;
        json["text"] = hit.text;
        list.push_back(std::move(json));
    }
    return list;
}

std::string hit_text(std::string_view line)
{
    return std::string(text::take_chars(text::trim(line), hit_text_chars));
}

namespace {

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The lines of one file that hold the literal, appended until `hits` is full; the texts of the
// hits are decoded with invalid sequences replaced.
void grep_text(const pcre2_code* code, pcre2_match_data* data, std::string_view text, const std::string& path,
               std::vector<GrepHit>& hits)
{
    auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // `from` is always the start of a line, and `number` that line's number.
    std::size_t from = 0;
    std::uint64_t number = 1;
    while (hits.size() < grep_max_hits) {
        if (pcre2_match(code, subject, text.size(), from, 0, data, nullptr) < 0)
            return;
        const std::size_t at = pcre2_get_ovector_pointer(data)[0];
        std::size_t start = from;
        for (auto nl = text.find('\n', start); nl != std::string_view::npos && nl < at; nl = text.find('\n', start)) {
            ++number;
            start = nl + 1;
        }
        auto end = text.find('\n', at);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        hits.push_back(GrepHit{path, number, hit_text(to_well_formed_utf8(line))});
        if (end == std::string_view::npos)
            return;
        from = end + 1;
        ++number;
    }
}

// A file the walk handed to the search.
struct GrepFile {
    std::string path;
    std::string relative;
};

// What searching one file gave: at most a full answer's hits, since a file's later hits could
// never be shown.
struct GrepFileHits {
    std::vector<GrepHit> hits;
    // The search was told to stop before this file was read: nothing from here on counts.
    bool stopped = false;
};

GrepFileHits grep_file(const pcre2_code* code, const GrepFile& file, const std::atomic<bool>* stop)
{
    GrepFileHits found;
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        found.stopped = true;
        return found;
    }
    auto read = read_regular_file(file.path, grep_max_file_bytes);
    if (!read || !read->regular || read->too_big)
        return found;
    std::string_view bytes = read->bytes;
    if (bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos)
        return found;
    // Match data is per thread: the compiled expression itself is only read while matching.
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data)
        return found;
    grep_text(code, data.get(), bytes, to_well_formed_utf8(file.relative), found.hits);
    return found;
}

// How far the walk may run ahead of the first file whose hits are not taken yet. Every file
// waiting there may hold up to a full answer of hits, so the bound is lower than the agent's
// Grep needs; it still keeps every worker busy past a slow file at the front.
constexpr std::size_t grep_max_backlog = 1024;

}  // namespace

std::vector<GrepHit> grep_local(const std::string& root, std::string_view query, std::size_t max_walked,
                                const std::atomic<bool>* stop)
{
    std::string_view wanted = text::trim(query);
    // A line never holds a line feed, so such a query matches no line.
    if (wanted.empty() || wanted.find('\n') != std::string_view::npos || !is_local_folder(root))
        return {};
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto compile = [&](std::uint32_t options) {
        return std::unique_ptr<pcre2_code, CodeFree>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(wanted.data()),
                                                                   wanted.size(), options, &error, &offset, nullptr));
    };
    // PCRE2 before 10.43 refuses PCRE2_UCP beside PCRE2_LITERAL; in UTF mode caseless matching
    // already folds case by Unicode's tables, so the literal loses nothing without it.
    // PCRE2_MATCH_INVALID_UTF lets a file be searched as it is read: an invalid sequence can
    // never be part of a match, so no decoding pass is needed before it.
    constexpr std::uint32_t base = PCRE2_LITERAL | PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    auto code = compile(base | PCRE2_UCP);
    if (!code)
        code = compile(base);
    if (!code)
        return {};
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);

    // Files are read and searched on worker threads while the walk goes on; their hits are taken
    // in walking order, so the answer and the point where it fills up are those of a search that
    // reads one file after another.
    std::vector<GrepHit> hits;
    const pcre2_code* searched = code.get();
    OrderedWorkLimits limits;
    limits.max_backlog = grep_max_backlog;
    OrderedWork<GrepFile, GrepFileHits> search(
        [searched, stop](const GrepFile& file) { return grep_file(searched, file, stop); },
        [&hits](GrepFileHits&& found) {
            if (found.stopped)
                return false;
            for (auto& hit : found.hits) {
                if (hits.size() >= grep_max_hits)
                    break;
                hits.push_back(std::move(hit));
            }
            return hits.size() < grep_max_hits;
        },
        limits);

    walk::WalkSettings settings;
    settings.sorted = true;
    // Every entry is counted, as a search by name counts them: a tree of folders without files
    // costs a walk as much as one full of them.
    settings.every_kind = true;
    // The root itself is the walk's first item.
    std::size_t walked = 1;
    walk::walk_files(root, settings, [&](const walk::WalkEntry& entry) {
        if (++walked > max_walked || (stop != nullptr && stop->load(std::memory_order_relaxed)))
            return walk::WalkStep::stop;
        if (entry.kind != walk::WalkKind::file)
            return walk::WalkStep::go_on;
        return search.add(GrepFile{std::string(entry.path), std::string(entry.relative)}) ? walk::WalkStep::go_on
                                                                                          : walk::WalkStep::stop;
    });
    search.finish();
    return hits;
}

std::string remote_grep_script(std::string_view posix_root, std::string_view query)
{
    std::string quoted = sh_quote(query);
    // Each name is ended by a NUL (--null, -Z): a name may hold a newline or a colon.
    return "cd " + sh_quote(posix_root) + " || exit 2; if command -v rg >/dev/null 2>&1; then rg -n -i -F --null "
           "--no-heading --color=never --max-columns=400 -e " + quoted + " -- .; else grep -rniIFZ "
           "--exclude-dir=.git --exclude-dir=node_modules -e " + quoted + " .; fi | head -n "
           + std::to_string(grep_max_hits);
}

std::vector<NamedLine> split_named_lines(std::string_view output)
{
    std::vector<NamedLine> lines;
    std::size_t pos = 0;
    while (pos < output.size()) {
        // The line between groups of context lines holds no name (a name begins with "./" or
        // the folder searched, never with "--").
        if (output.compare(pos, 3, "--\n") == 0) {
            lines.push_back(NamedLine{{}, output.substr(pos, 2)});
            pos += 3;
            continue;
        }
        const auto nul = output.find('\0', pos);
        if (nul == std::string_view::npos)
            break;
        const auto end = output.find('\n', nul + 1);
        // A line cut off before its end is not a whole answer.
        if (end == std::string_view::npos)
            break;
        lines.push_back(NamedLine{output.substr(pos, nul - pos), output.substr(nul + 1, end - nul - 1)});
        pos = end + 1;
    }
    return lines;
}

std::optional<GrepHit> parse_grep_line(const NamedLine& line)
{
    const auto colon = line.rest.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto number = parse_unsigned<std::uint64_t>(line.rest.substr(0, colon));
    if (!number)
        return std::nullopt;
    std::string_view path = line.path;
    while (path.starts_with("./"))
        path.remove_prefix(2);
    return GrepHit{std::string(path), *number, hit_text(line.rest.substr(colon + 1))};
}

Result<std::vector<GrepHit>> grep_remote(const RemotePath& root, std::string_view query,
                                         std::chrono::milliseconds time_limit)
{
    std::string_view wanted = text::trim(query);
    if (wanted.empty())
        return std::vector<GrepHit>{};
    auto output = run_remote_blocking(root.target, remote_grep_script(root.path, wanted), time_limit);
    if (!output)
        return std::move(output).error();
    std::string decoded = to_well_formed_utf8(output->stdout_bytes);
    std::vector<GrepHit> hits;
    for (const NamedLine& line : split_named_lines(decoded))
        if (auto hit = parse_grep_line(line))
            hits.push_back(std::move(*hit));
    return hits;
}

}  // namespace kavra::workspace::files
