/*
 * Searches file contents by regular expression and returns matching lines, counts or file names as
 * one text. The input is first read into a plan and a set of walk filters; the walk then hands
 * each path to a worker pool, where a file is read, screened and matched on its own, and the
 * results are folded into running totals. Workers read the plan by reference without a lock, so it
 * must be complete before the pool is made, and the totals are complete once the pool has
 * finished.
 */
#include "agent/tools/search/grep_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "agent/tools/files/missing_path_hint.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/search/file_types.hpp"
#include "agent/tools/search/search_regex.hpp"
#include "core/ordered_work.hpp"
#include "core/text.hpp"
#include "core/walk/walker.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_file_bytes = 8 * 1024 * 1024;
// A NUL byte among these first bytes marks a file as binary; one further in does not exclude the
// file.
constexpr std::size_t binary_probe_bytes = 8192;
constexpr std::size_t max_line_chars = 2000;
constexpr std::size_t max_text_bytes = 60000;
constexpr unsigned max_workers = 8;
// How far the walk may run ahead of the results taken, in files: it keeps the paths of a huge
// tree from piling up while the workers search.
constexpr std::size_t max_backlog = 8192;

enum class Mode { files, count, content };

struct Plan {
    SearchRegex regex;
    Mode mode = Mode::files;
    bool line_numbers = true;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// What one file gave.
struct FileHits {
    std::vector<std::string> lines;
    // Its unit follows the mode: 1 for a file in files mode, separate matches in count mode,
    // distinct matching lines in content mode.
    std::uint64_t matches = 0;
    bool too_heavy = false;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The bytes of a regular file of at most max_file_bytes; none for anything else.
std::optional<std::string> read_candidate(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO without a writer from holding a worker in open(); fstat on the
    // descriptor then refuses whatever is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_file_bytes) {
        // One byte more than the limit tells a file that grew since fstat.
        std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
        std::size_t got = 0;
        bool failed = false;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
            // A full buffer means the file is longer than fstat said. It doubles, but stops at
            // limit + 1: a reported size of 0 starts with one byte and grows to 2, 4, 8 and on,
            // while a file that fills limit + 1 bytes ends the loop and is refused below.
            if (got == bytes.size() && got <= max_file_bytes)
                bytes.resize(std::min<std::size_t>(bytes.size() * 2, max_file_bytes + 1));
        }
        if (!failed && got <= max_file_bytes) {
            bytes.resize(got);
            out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
}

// The start of the character after the one at `pos`.
std::size_t next_char(std::string_view text, std::size_t pos)
{
    // Past the end there is nothing to decode; pos + 1 takes the caller's `from` beyond the
    // subject and ends its loop.
    if (pos >= text.size())
        return pos + 1;
    return pos + text::decode_at(text, pos).length;
}

void render_content(const std::string& path, std::string_view text, const std::vector<std::size_t>& matched,
                    const Plan& plan, FileHits& hits)
{
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            starts.push_back(i + 1);
    // A final newline opens no further line: "a\nb\n" gives starts 0, 2 and 4 but two lines.
    std::size_t line_count = starts.size();
    if (!text.empty() && text.back() == '\n')
        --line_count;
    auto line_text = [&](std::size_t index) {
        std::size_t begin = starts[index];
        std::size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : text.size();
        std::string_view line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return text::take_chars(line, max_line_chars);
    };
    auto write = [&](std::size_t index, char separator) {
        std::string out = path;
        out += separator;
        if (plan.line_numbers) {
            out += std::to_string(index + 1);
            out += separator;
        }
        out += line_text(index);
        hits.lines.push_back(std::move(out));
    };
    std::optional<std::size_t> written_to;  // the last line written, as an index
    for (std::size_t k = 0; k < matched.size(); ++k) {
        const std::size_t line = matched[k];
        const std::size_t first = line > plan.before ? line - plan.before : 0;
        // A plain sum would wrap for a huge `after` and put the end before the match.
        const std::size_t last =
            std::min<std::uint64_t>(line_count - 1, saturating_add(line, plan.after));
        std::size_t from = first;
        if (written_to) {
            // Groups of context lines are parted; bare matches simply follow one another.
            if (first > *written_to + 1 && (plan.before != 0 || plan.after != 0))
                hits.lines.push_back("--");
            from = std::max(first, *written_to + 1);
        }
        for (std::size_t i = from; i <= last; ++i) {
            // Lines up to the previous match are already written, so searching from k is enough; a
            // later match that falls into this context still gets its ":".
            const bool is_match = std::binary_search(matched.begin() + static_cast<std::ptrdiff_t>(k), matched.end(), i);
            write(i, is_match ? ':' : '-');
        }
        if (!written_to || last > *written_to)
            written_to = last;
    }
}

// Calls `on_match(begin, end)` for each match in order, non-overlapping, stepping one character
// past an empty one, until it returns false. False when the expression gave up on the text.
// An expression whose matches lie within one line and contain a known text only runs on the
// lines that hold that text: the same matches, without running it over the rest of the file.
template<typename OnMatch>
bool each_match(std::string_view text, const SearchRegex& regex, OnMatch&& on_match)
{
    // Reports two outcomes apart: the return value is false when the expression gave up, and
    // `go_on` turns false when the callback has had enough. Offsets are shifted so the callback
    // sees positions in the whole text.
    auto over = [&](std::string_view subject, std::size_t offset, bool& go_on) {
        std::size_t from = 0;
        // "<=" lets an empty match at the very end be found, and gives an empty subject one try.
        while (from <= subject.size()) {
            auto hit = regex.find(subject, from);
            if (hit.kind == RegexHit::Kind::too_heavy)
                return false;
            if (hit.kind == RegexHit::Kind::none)
                break;
            if (!on_match(offset + hit.begin, offset + hit.end)) {
                go_on = false;
                break;
            }
            from = hit.end > hit.begin ? hit.end : next_char(subject, hit.end);
        }
        return true;
    };
    bool go_on = true;
    const std::string& required = regex.required();
    // Without a required text there is nothing to look for, and a match that may cross a newline
    // needs the whole text.
    if (!regex.within_lines() || required.empty())
        return over(text, 0, go_on);
    std::size_t pos = 0;
    while (go_on && pos < text.size()) {
        // Jumps to the next line worth trying. In "ab\nxfoo\n" with "foo" required, the hit at 4
        // gives begin 3 and end 7, so only "xfoo" is searched, with offset 3, and the next jump
        // starts at 8.
        const void* found = ::memmem(text.data() + pos, text.size() - pos, required.data(), required.size());
        if (found == nullptr)
            break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        const std::size_t newline_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        const std::size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        if (!over(text.substr(begin, end - begin), begin, go_on))
            return false;
        pos = end + 1;
    }
    return true;
}

// Runs on several workers at once and touches nothing but its arguments and the file. The cheap
// refusals come first: unreadable, binary, then lacking the text a match requires. Each gives
// empty hits, not an error.
FileHits search_file(const std::string& path, const Plan& plan)
{
    FileHits hits;
    auto bytes = read_candidate(path);
    if (!bytes)
        return hits;
    if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), binary_probe_bytes)) != nullptr)
        return hits;
    // The plain text every match contains is ASCII, which the repair below leaves as it is.
    if (!plan.regex.may_match(*bytes))
        return hits;
    std::string repaired;
    std::string_view text = *bytes;
    if (!text::is_valid_utf8(text)) {
        repaired = text::to_valid_utf8(text);
        text = repaired;
    }
    std::uint64_t count = 0;
    std::vector<std::size_t> matched;
    std::size_t line = 0;
    std::size_t counted_to = 0;
    const bool completed = each_match(text, plan.regex, [&](std::size_t begin, std::size_t) {
        count = saturating_add(count, 1);
        // One match settles the question; the early stop still counts as completed.
        if (plan.mode == Mode::files)
            return false;
        if (plan.mode == Mode::content) {
            // Counts just the newlines since the previous match, so the text is passed over once
            // however many matches there are. This relies on matches arriving in order.
            line += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                        text.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
            counted_to = begin;
            // An empty match behind the final newline lies on no line. For "a\n" it would be index
            // 1 while the line count is 1, outside what render_content accepts.
            const bool past_last_line = begin == text.size() && (text.empty() || text.back() == '\n');
            if (!past_last_line && (matched.empty() || matched.back() != line))
                matched.push_back(line);
        }
        return true;
    });
    // Matches found before the expression gave up are dropped, so a partial count is not passed
    // off as the full one.
    if (!completed) {
        hits.too_heavy = true;
        return hits;
    }
    if (count == 0)
        return hits;
    if (plan.mode == Mode::files) {
        hits.lines.push_back(path);
        hits.matches = 1;
    } else if (plan.mode == Mode::count) {
        hits.lines.push_back(path + ":" + std::to_string(count));
        hits.matches = count;
    } else if (!matched.empty()) {
        render_content(path, text, matched, plan, hits);
        hits.matches = matched.size();
    }
    return hits;
}

struct Totals {
    std::vector<std::string> lines;
    std::uint64_t files = 0;
    std::uint64_t matches = 0;
    std::uint64_t too_heavy = 0;
    std::uint64_t scanned = 0;
};

// Adds one file's result; false once the lines pass the budget.
bool take(Totals& totals, FileHits&& hits, std::uint64_t budget)
{
    ++totals.scanned;
    if (hits.too_heavy)
        ++totals.too_heavy;
    if (!hits.lines.empty())
        ++totals.files;
    totals.matches = saturating_add(totals.matches, hits.matches);
    for (auto& line : hits.lines)
        totals.lines.push_back(std::move(line));
    // Tested after the lines are added, so the file that passes the budget is kept whole.
    return totals.lines.size() <= budget;
}

std::string too_heavy_note(std::uint64_t files)
{
    return "\n(файлов, где поиск прерван: " + std::to_string(files)
           + " — выражение слишком тяжёлое для их текста, упростите его)";
}

}  // namespace

// Four times the shown lines are gathered, so 100 gives 400; the totals can thus exceed what is
// displayed, but cover only the files taken before the stop. Above max / 4 the product could wrap,
// so it saturates.
std::uint64_t grep_line_budget(std::uint64_t head_limit)
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return head_limit > max / 4 ? max : head_limit * 4;
}

std::vector<std::string> split_glob_list(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        std::string_view glob =
            text::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (!glob.empty())
            out.emplace_back(glob);
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

std::string short_glob_list(const std::vector<std::string>& globs)
{
    std::string out;
    for (std::size_t i = 0; i < globs.size() && i < 4; ++i) {
        if (i > 0)
            out += ", ";
        out += globs[i];
    }
    if (globs.size() > 4)
        out += " и др.";
    return out;
}

std::string literal_search_note(std::string_view pattern)
{
    return "\n(«" + std::string(pattern) + "» — не регулярное выражение: искал его как обычный текст)";
}

std::string grep_lines_text(const std::vector<std::string>& lines, std::uint64_t head_limit)
{
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(head_limit, lines.size()));
    std::string text;
    std::size_t kept = 0;
    for (; kept < take; ++kept) {
        const std::size_t grown = text.size() + (kept > 0 ? 1 : 0) + lines[kept].size();
        // The first line is exempt, so a single overlong one is still shown instead of an empty
        // result.
        if (kept > 0 && grown >= max_text_bytes)
            break;
        if (kept > 0)
            text += '\n';
        text += lines[kept];
    }
    if (kept < lines.size())
        text += "\n… показано " + std::to_string(kept) + " строк; уточните поиск или задайте head_limit";
    return text;
}

Result<ToolOutcome> grep_tool(const Json& input, const fs::path& project, const std::atomic<bool>* stop)
{
    auto pattern = input_str(input, "pattern");
    if (!pattern)
        return pattern.error();

    SearchOptions options;
    options.caseless = input_flag(input, "-i") || input_flag(input, "case_insensitive");
    options.dotall = input_flag(input, "multiline");
    Plan plan;
    const std::string_view mode = input_string_field(input, "output_mode").value_or("files_with_matches");
    plan.mode = mode == "content" ? Mode::content : mode == "count" ? Mode::count : Mode::files;
    const Json* numbers = input_field(input, "-n");
    plan.line_numbers = !(numbers != nullptr && numbers->is_boolean() && !numbers->get<bool>());
    // The common value is a default for each side: -C 3 with -A 1 gives three lines before and one
    // after.
    const std::uint64_t context = input_first_u64(input, {"context", "-C"}).value_or(0);
    plan.after = input_first_u64(input, {"after_context", "-A"}).value_or(context);
    plan.before = input_first_u64(input, {"before_context", "-B"}).value_or(context);
    std::uint64_t head_limit = input_u64(input, "head_limit").value_or(0);
    if (head_limit == 0)
        head_limit = grep_default_head_limit;

    std::string note;
    // An expression that does not compile is searched as literal text, with a note saying so. If
    // that fails too, the message reports the original error, since it concerns the pattern as it
    // was given.
    auto regex = SearchRegex::compile(*pattern, options);
    if (!regex) {
        auto literal = SearchRegex::compile(escape_literal(*pattern), options);
        if (!literal)
            return Error{ErrorCode::invalid_argument, "неверное регулярное выражение: " + regex.error().message};
        note = literal_search_note(*pattern);
        regex = std::move(literal);
    }
    plan.regex = std::move(regex).value();

    fs::path search_path = project;
    if (auto path = input_string_field(input, "path"); path && !text::is_blank(*path))
        search_path = resolve_tool_path(project, *path);
    struct stat st {};
    if (::stat(search_path.c_str(), &st) != 0)
        return Error{ErrorCode::not_found, "нет такого пути: " + search_path.string() + missing_path_hint(search_path)};

    walk::WalkSettings settings;
    std::vector<std::string> globs;
    // `settings` keeps a pointer to this and to type_patterns, so both are declared outside their
    // branches to outlive the walk.
    walk::IgnoreRules overrides;
    if (auto glob = input_string_field(input, "glob"); glob && !text::is_blank(*glob)) {
        globs = split_glob_list(*glob);
        auto built = walk::IgnoreRules::overrides(globs);
        if (!built)
            return Error{ErrorCode::invalid_argument, "неверный glob: " + built.error().message};
        overrides = std::move(built).value();
        settings.overrides = &overrides;
    }
    std::vector<std::string> type_globs;
    std::vector<walk::GlobPattern> type_patterns;
    if (auto type = input_string_field(input, "type")) {
        auto listed = file_type_matcher(*type);
        if (!listed)
            return listed.error();
        type_globs = std::move(listed).value();
        for (const auto& glob : type_globs) {
            auto compiled = walk::GlobPattern::compile(glob);
            if (!compiled)
                return Error{ErrorCode::invalid_argument, "type: " + compiled.error().message};
            type_patterns.push_back(std::move(compiled).value());
        }
        settings.file_types = &type_patterns;
    }

    // Files are searched on worker threads while the walk goes on, and their results are taken
    // in walking order, so the lines, the counts and the stop point are those of an in-order
    // search.
    Totals totals;
    const std::uint64_t budget = grep_line_budget(head_limit);
    OrderedWork<std::string, FileHits> search(
        [&plan](const std::string& path) { return search_file(path, plan); },
        [&totals, budget](FileHits&& hits) { return take(totals, std::move(hits), budget); },
        OrderedWorkLimits{.max_workers = max_workers, .max_backlog = max_backlog});
    walk::walk_files(search_path, settings, [&](const walk::WalkEntry& entry) {
        if (stop != nullptr && stop->load())
            return walk::WalkStep::stop;
        return search.add(std::string(entry.path)) ? walk::WalkStep::go_on : walk::WalkStep::stop;
    });
    // Has to come before the totals are read, because workers may still be searching when the walk
    // ends.
    search.finish();

    // Added to an empty result as well, so that an interrupted file is not mistaken for one
    // without matches.
    std::string heavy = totals.too_heavy > 0 ? too_heavy_note(totals.too_heavy) : std::string();
    if (totals.lines.empty()) {
        std::string text = "Совпадений нет";
        // The type is blamed only when nothing was searched and no glob could be the cause.
        if (totals.scanned == 0 && !type_globs.empty() && globs.empty())
            text += ": здесь нет ни одного файла " + short_glob_list(type_globs);
        return ToolOutcome::ok(text + note + heavy, Json{{"files", 0}, {"matches", 0}});
    }
    std::string text = grep_lines_text(totals.lines, head_limit) + note + heavy;
    return ToolOutcome::ok(std::move(text), Json{{"files", totals.files}, {"matches", totals.matches}});
}

}  // namespace kavra::agent
