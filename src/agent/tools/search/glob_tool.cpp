/*
 * Finds files by name pattern and formats the list as a tool result. The local path reduces and
 * compiles the pattern, walks the folder, sorts the matches by time and hands them to the
 * formatter; the remote path matches an existing listing and leaves its order alone. The formatter
 * does not sort, so the order has to be settled before it is called.
 */
#include "agent/tools/search/glob_tool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "agent/tools/files/missing_path_hint.hpp"
#include "core/walk/walker.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t listed_paths = 100;

struct Found {
    std::string path;
    // Empty when lstat failed; such a file is still listed, after the dated ones.
    std::optional<struct timespec> modified;
};

// Byte order with "/" below every other byte: the order of paths compared component by
// component, so "a/b.rs" comes before "a-b.rs".
bool path_less(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i])
            continue;
        // "/" takes 0 and other bytes move up by one, so "/" (0) precedes "-" (46). The unsigned
        // cast puts UTF-8 bytes above ASCII.
        auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
        return rank(a[i]) < rank(b[i]);
    }
    return a.size() < b.size();
}

bool newer_first(const Found& a, const Found& b)
{
    if (a.modified.has_value() != b.modified.has_value())
        return a.modified.has_value();
    if (a.modified) {
        const auto& x = *a.modified;
        const auto& y = *b.modified;
        if (x.tv_sec != y.tv_sec)
            return x.tv_sec > y.tv_sec;
        if (x.tv_nsec != y.tv_nsec)
            return x.tv_nsec > y.tv_nsec;
    }
    // Equal times fall back to the path, which keeps the order repeatable.
    return path_less(a.path, b.path);
}

}  // namespace

std::string pattern_below(std::string_view pattern, std::string_view folder)
{
    fs::path p{std::string(pattern)};
    fs::path f{std::string(folder)};
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty())
            continue;  // a trailing "/" of the folder
        if (pi == p.end() || *pi != *fi)
            return std::string(pattern);
        ++pi;
    }
    std::string rest;
    for (; pi != p.end(); ++pi) {
        if (pi->empty())
            continue;
        if (!rest.empty())
            rest += '/';
        rest += pi->string();
    }
    return rest;
}

Result<ToolOutcome> glob_tool(std::string_view pattern_text, const fs::path& folder, const std::atomic<bool>* stop)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return Error{ErrorCode::not_found, "папки нет: " + folder.string() + missing_path_hint(folder)};
    // Reduced first because the walk matches against paths relative to the folder.
    auto pattern = walk::GlobPattern::compile(pattern_below(pattern_text, folder.string()));
    if (!pattern)
        return Error{ErrorCode::invalid_argument, "неверный шаблон: " + pattern.error().message};

    std::vector<Found> found;
    walk::WalkSettings settings;
    walk::walk_files(folder, settings, [&](const walk::WalkEntry& entry) {
        if (pattern->matches(entry.relative)) {
            Found match{std::string(entry.path), std::nullopt};
            struct stat st {};
            // lstat dates a link itself, not its target.
            if (::lstat(match.path.c_str(), &st) == 0)
                match.modified = st.st_mtim;
            found.push_back(std::move(match));
        }
        // Checked after the match is stored, so the current file is kept.
        return stop != nullptr && stop->load() ? walk::WalkStep::stop : walk::WalkStep::go_on;
    });
    std::sort(found.begin(), found.end(), newer_first);
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& f : found)
        paths.push_back(std::move(f.path));
    return glob_result(paths);
}

std::vector<std::string> glob_match_paths(std::string_view folder, const std::vector<std::string_view>& names,
                                          const walk::GlobPattern& pattern)
{
    // A folder "/" shrinks to nothing, so "a.txt" comes out as "/a.txt" and not "//a.txt".
    while (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    std::vector<std::string> out;
    for (std::string_view name : names)
        if (!name.empty() && pattern.matches(name))
            out.push_back(std::string(folder) + "/" + std::string(name));
    return out;
}

ToolOutcome glob_result(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return ToolOutcome::ok("Ничего не найдено", Json{{"count", 0}});
    std::string text;
    const std::size_t shown = std::min(paths.size(), listed_paths);
    for (std::size_t i = 0; i < shown; ++i) {
        text += paths[i];
        text += '\n';
    }
    // With 130 matches, 100 are listed and this line says 30, while the count stays 130.
    if (paths.size() > listed_paths)
        text += "… и ещё " + std::to_string(paths.size() - listed_paths) + " — уточните шаблон или папку\n";
    return ToolOutcome::ok(std::move(text), Json{{"count", paths.size()}});
}

}  // namespace kavra::agent
