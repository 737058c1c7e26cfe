/*
 * Decides whether a shell-style path pattern can reach a secrets location by expanding it against
 * the real directory tree. The pattern is walked one component at a time from the root: literal
 * parts are appended, glob parts are matched against folder listings, and the surviving paths are
 * tested at the end. FolderListings carries the shared state across calls, holding listings,
 * earlier verdicts and the entry budget. Running out of budget counts as a hit, so a pattern too
 * large to expand is reported as secret.
 */
#include "agent/guard/glob_listing.hpp"

#include <dirent.h>

#include <memory>

#include "agent/guard/paths.hpp"

namespace kavra::guard {

namespace {

// Past this many names matched at one level the glob is too wide to look at.
constexpr std::size_t kMaxMatches = 4096;

bool holds_glob(std::string_view component)
{
    for (char c : component)
        if (c == '*' || c == '?' || c == '[')
            return true;
    return false;
}

std::string child_of(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    // The root already ends in a slash, so "/" plus "etc" gives "/etc", not "//etc".
    if (!path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

}  // namespace

// The returned pointer stays valid while more folders are added, since unordered_map keeps its
// elements in place on rehash.
const std::vector<std::string>* FolderListings::names(const std::string& folder)
{
    if (const auto it = folders_.find(folder); it != folders_.end())
        return it->second ? &*it->second : nullptr;
    if (folders_.size() >= kMaxFolders || entries_ >= kMaxEntries) {
        exhausted_ = true;
        return nullptr;
    }
    std::optional<std::vector<std::string>> listed;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (dir) {
        listed.emplace();
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // The 50001st name overall trips the limit. The partial list is dropped so that it
            // can't pass for a complete one.
            if (++entries_ > kMaxEntries) {
                exhausted_ = true;
                listed.reset();
                break;
            }
            listed->emplace_back(name);
        }
    }
    // Failed listings are stored too, as an empty optional, so they aren't retried and still count
    // towards kMaxFolders.
    const auto inserted = folders_.emplace(folder, std::move(listed)).first;
    return inserted->second ? &*inserted->second : nullptr;
}

std::optional<bool> FolderListings::verdict(std::string_view pattern) const
{
    if (const auto it = verdicts_.find(pattern); it != verdicts_.end())
        return it->second;
    return std::nullopt;
}

void FolderListings::remember(std::string pattern, bool secret)
{
    verdicts_.insert_or_assign(std::move(pattern), secret);
}

namespace {

bool expand_and_check(std::string_view path, const GuardContext& context, FolderListings& listings, LinkCache* links,
                      std::uint64_t* steps);

}  // namespace

bool glob_names_secrets_file(std::string_view path, const GuardContext& context, FolderListings& listings,
                             LinkCache* links, std::uint64_t* steps)
{
    if (context.target != RunTarget::local || path.empty() || path[0] != '/')
        return false;
    // A script names the same pattern again and again (a loop's body, a list of files).
    if (auto known = listings.verdict(path))
        return *known;
    const bool secret = expand_and_check(path, context, listings, links, steps);
    // A true that came from a spent limit is remembered like a real match.
    listings.remember(std::string(path), secret);
    return secret;
}

namespace {

bool expand_and_check(std::string_view path, const GuardContext& context, FolderListings& listings, LinkCache* links,
                      std::uint64_t* steps)
{
    const std::vector<std::string_view> components = path_component_views(path);
    bool any_glob = false;
    std::vector<std::string> candidates = {"/"};
    for (std::size_t i = 1; i < components.size() && !candidates.empty(); ++i) {
        const std::string_view component = components[i];
        std::vector<std::string> next;
        if (!holds_glob(component)) {
            for (const std::string& candidate : candidates)
                next.push_back(child_of(candidate, component));
        } else {
            any_glob = true;
            for (const std::string& candidate : candidates) {
                const std::vector<std::string>* names = listings.names(candidate);
                // Must come before the null test, because null alone may just mean an unlistable
                // folder, which is skipped.
                if (listings.exhausted())
                    return true;
                if (names == nullptr)
                    continue;
                for (const std::string& name : *names)
                    if (glob_matches(component, name, steps))
                        next.push_back(child_of(candidate, name));
                if (steps != nullptr)
                    *steps += names->size();
                // Tested after each folder, so exactly 4096 matches pass and 4097 end the search.
                if (next.size() > kMaxMatches)
                    return true;
            }
        }
        candidates = std::move(next);
    }
    if (!any_glob)
        return false;
    for (const std::string& match : candidates)
        if (is_secrets_location(match, context, steps, links))
            return true;
    return false;
}

}  // namespace

}  // namespace kavra::guard
