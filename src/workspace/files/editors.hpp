#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

// The code editors the files panel offers in its "Открыть в…" menu, and the addresses that
// open a remote folder in the editors that can reach one.
namespace kavra::workspace::files {

struct Editor {
    std::string id;
    std::string name;
    std::filesystem::path program;
};

// The known editors whose program exists, in the menu's order: each editor's candidates
// (a name looked up on PATH, or a fixed path) tried in order. Reads PATH and the home folder.
std::vector<Editor> installed_editors();

// [{id, name}, …].
OrderedJson editors_json(const std::vector<Editor>& editors);

// For a remote path: the editor URL to open, or the Russian refusal.
Result<std::string> remote_editor_url(std::string_view editor, std::string_view path_uri);

}  // namespace kavra::workspace::files
