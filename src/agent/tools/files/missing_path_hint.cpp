/*
 * Builds the hint for a missing local path in one of two ways. If the parent folder is missing
 * too, it climbs to the nearest existing ancestor and names it. Otherwise it lowercases the wanted
 * name, scores the parent's entries against it by trigrams and containment, and joins the best
 * names. An empty result means there is nothing to suggest, including when the folder can't be
 * listed.
 */
#include "agent/tools/files/missing_path_hint.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "agent/tools/files/trigrams.hpp"
#include "core/path_kind.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace {

// Cuts at the first dot, so "archive.tar.gz" gives "archive" and ".env" gives an empty stem. The
// result views the argument, which must outlive it.
std::string_view stem_of(std::string_view lowered_name)
{
    return lowered_name.substr(0, lowered_name.find('.'));
}

struct Similar {
    double score = 0;
    std::string name;
};

}  // namespace

std::string missing_path_hint(const std::filesystem::path& path)
{
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path)
        return {};
    if (!is_folder_path(parent)) {
        for (std::filesystem::path up = parent.parent_path(); !up.empty(); up = up.parent_path()) {
            if (is_folder_path(up))
                return " — папки " + path_display_string(parent) + " нет; ближайшая существующая — "
                       + path_display_string(up);
            // A root is its own parent, so without this stop the climb would never end.
            if (up == up.parent_path())
                break;
        }
        return {};
    }

    const std::string missing = text::to_lower(file_name_string(path));
    if (missing.empty())
        return {};
    const std::string_view missing_stem = stem_of(missing);
    const auto missing_set = trigram_set(missing);
    const bool missing_long = text::char_count(missing) >= 3;

    std::error_code ec;
    std::filesystem::directory_iterator entries(parent, ec);
    if (ec)
        return {};
    std::vector<Similar> kept;
    std::size_t seen = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator() && seen < 10000; it.increment(ec)) {
        if (ec)
            break;
        ++seen;
        const std::string name = file_name_string(it->path());
        const std::string lowered = text::to_lower(name);
        const std::string_view entry_stem = stem_of(lowered);
        const double score = trigram_similarity(missing_set, trigram_set(lowered), false);
        // The four-character minimum also rejects empty stems, which would be found in every name.
        // For a missing "config_old.json", the entry "config.yaml" is related because "config"
        // lies inside "config_old".
        const bool related = (missing_long && lowered.find(missing) != std::string::npos)
                             || (text::char_count(entry_stem) >= 4 && missing_stem.find(entry_stem) != std::string_view::npos);
        // Containment lifts a low trigram score to 0.6, above the 0.45 that unrelated names must
        // reach.
        if (related)
            kept.push_back({std::max(score, 0.6), name});
        else if (score >= 0.45)
            kept.push_back({score, name});
    }
    if (kept.empty())
        return {};
    // Directory order is unspecified, so equal scores fall back to the name to keep the hint
    // repeatable.
    std::stable_sort(kept.begin(), kept.end(), [](const Similar& a, const Similar& b) {
        if (a.score != b.score)
            return a.score > b.score;
        return a.name < b.name;
    });
    std::string names;
    for (std::size_t i = 0; i < kept.size() && i < 5; ++i) {
        if (i > 0)
            names += ", ";
        names += kept[i].name;
    }
    return " — рядом есть похожие: " + names;
}

}  // namespace kavra::agent
