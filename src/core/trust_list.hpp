#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

// The trust lists (`trusted-mcp.json`, `trusted-hooks.json`): one JSON object from a project
// folder, as displayed text, to the fingerprint of its configuration files. The owning
// subsystems choose the file and make the fingerprints. Every call reads the file afresh
// and blocks on file work.
namespace kavra {

// The list as an object; a missing, unreadable or damaged file, or one that is not a JSON
// object, reads as the empty object without any report.
Json trust_list_read(const std::filesystem::path& file);

// Sets the folder's entry to `fingerprint`, or removes it when there is none, and writes the
// whole list atomically (two-space indentation, keys in byte order, no final line feed).
// Changes of any list are serialised inside the process, so concurrent callers lose nothing.
// On failure the error's message is the system's error text and the old list stays.
Result<void> trust_list_set(const std::filesystem::path& file, const std::filesystem::path& folder,
                            std::optional<std::string_view> fingerprint);

// Whether the list has an entry for the folder, whatever its value.
bool trust_list_contains(const std::filesystem::path& file, const std::filesystem::path& folder);

// Whether the folder's entry is a string equal byte for byte to `fingerprint`. An empty
// fingerprint never matches, and the file is then not read.
bool trust_list_matches(const std::filesystem::path& file, const std::filesystem::path& folder,
                        std::string_view fingerprint);

// What a project's trust banner shows of a folder whose configuration files now have
// `fingerprint`: whether those are trusted, and whether the folder was trusted for other contents
// before. A folder with nothing to trust (`has_content` false) is neither.
struct ProjectTrust {
    bool trusted = false;
    bool changed = false;
};
ProjectTrust project_trust(const std::filesystem::path& file, const std::filesystem::path& folder,
                           std::string_view fingerprint, bool has_content);

// Trust is given to the contents the user was shown, never to what came since: the banner's
// fingerprint (`shown`) comes back with the click, and files that now read otherwise
// (`current`) are refused with "файлы изменились — посмотрите их снова". Then `usable`'s
// failure, if any, is the answer; else `current` is recorded for the folder.
Result<void> trust_shown_project(const std::filesystem::path& file, const std::filesystem::path& folder,
                                 std::string_view shown, std::string_view current, Result<void> usable = {});

}  // namespace kavra
