#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/guard/guard_context.hpp"

// What a glob in a command names now: the folders it runs through are listed (readdir only;
// no file is opened) and the names it matches are put in its place.
namespace kavra::guard {

class LinkCache;

// The listings of the folders asked within one analysis, each read once. Bounded: past
// kMaxFolders folders or kMaxEntries names in all, no further folder is read and every later
// question is answered as too large.
class FolderListings {
public:
    static constexpr std::size_t kMaxFolders = 256;
    static constexpr std::size_t kMaxEntries = 50000;

    // The names in an absolute folder ("." and ".." left out), or nullptr when it cannot be
    // listed (missing, no folder, unreadable) or the bounds are spent.
    const std::vector<std::string>* names(const std::string& folder);

    // True once a listing was refused for the bounds.
    bool exhausted() const { return exhausted_; }

    // The answer already given for a pattern in this analysis, if any.
    std::optional<bool> verdict(std::string_view pattern) const;
    void remember(std::string pattern, bool secret);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::optional<std::vector<std::string>>, Hash, std::equal_to<>> folders_;
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> verdicts_;
    std::size_t entries_ = 0;
    bool exhausted_ = false;
};

// True when an absolute path holding glob components matches, in the folders as they are
// now, a secrets file or a link to one (the shell's rules: "*", "?", "[…]", a leading "."
// written). Also true when the matches cannot all be read within the bounds. Local runs only;
// false for a path without glob components.
bool glob_names_secrets_file(std::string_view path, const GuardContext& context, FolderListings& listings,
                             LinkCache* links, std::uint64_t* steps);

}  // namespace kavra::guard
