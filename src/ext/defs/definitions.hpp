#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Skill, command and sub-agent definitions: Markdown files with a short header, found in the
// enabled plugins, the home folder and a project's `.claude` and `.kavra` folders. Nothing is
// cached; every call reads the folders again. Reading never fails: what cannot be read or does
// not qualify is left out. Every function blocks on file work and takes no lock.
namespace kavra::ext {

struct SkillDef {
    std::string name;
    std::string description;
    std::string scope;  // "user", "project" or "plugin:" + the plugin's name
    std::string path;   // its SKILL.md
};

struct CommandDef {
    std::string name;
    std::string description;
    std::string hint;
    std::string body;
    std::string scope;
    std::string path;
};

struct SubagentDef {
    std::string name;
    std::string description;
    std::vector<std::string> tools;  // empty: no restriction from the file
    std::string prompt;
    std::string scope;
    std::string path;
};

// One folder to search, with the scope its definitions get.
struct ExtensionDir {
    std::filesystem::path folder;
    std::string scope;
};

// The folders of a kind ("skills", "commands" or "agents") in search order: each enabled
// plugin's, the user's, then the project's `.claude` and `.kavra` (a project folder equal to the
// user's folder is left out). Later folders win a name clash.
std::vector<ExtensionDir> extension_dirs(const std::filesystem::path& home, const std::optional<std::filesystem::path>& project,
                                         std::string_view kind);

struct FrontMatter {
    std::map<std::string, std::string> fields;  // keys trimmed and lower-cased
    std::string body;
};
// The header between "---" lines and the body after it. One line, one field: lines starting
// with a space are skipped, values lose their surrounding quotes.
FrontMatter parse_front_matter(std::string_view text);

// A regular file (not a link) of at most 512 KiB that is UTF-8; nothing otherwise.
std::optional<std::string> read_markdown_limited(const std::filesystem::path& path);

// Not empty; only Unicode letters and digits, "-" and "_".
bool is_valid_name(std::string_view name);

// Sorted by name in byte order.
std::vector<SkillDef> list_skills(const std::filesystem::path& home, const std::optional<std::filesystem::path>& project);
std::vector<SubagentDef> list_subagents(const std::filesystem::path& home,
                                        const std::optional<std::filesystem::path>& project);
std::vector<CommandDef> list_commands(const std::filesystem::path& home,
                                      const std::optional<std::filesystem::path>& project);

// What the Skill tool answers: the skill's SKILL.md body read now, with its folder; or
// "нет навыка «…»; есть: …" or "не удалось прочитать SKILL.md".
Result<std::string> run_skill_tool(const std::vector<SkillDef>& skills, std::string_view name);

}  // namespace kavra::ext
