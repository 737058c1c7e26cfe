/*
 * Finds skills, sub-agents and commands described by Markdown files and turns them into lists
 * sorted by name. extension_dirs sets the folder order, walk_definitions visits the entries, and
 * each list function reads and checks an entry before storing it in a map under its name. Storing
 * replaces an earlier entry, so a definition from a later folder wins over one of the same name
 * from an earlier folder. run_skill_tool takes such a list of skills and reads the chosen file
 * again to return its instructions.
 */
#include "ext/defs/definitions.hpp"

#include "core/plugin_store.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

#include <sys/stat.h>

namespace kavra::ext {

namespace fs = std::filesystem;

namespace {

// 512 KiB (512 × 1024).
constexpr std::size_t markdown_limit_bytes = 524288;
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Strips whole runs of either quote at both ends, matched or not, so a value made only of quotes
// becomes empty.
std::string_view strip_quotes(std::string_view value)
{
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\''))
        value.remove_suffix(1);
    return value;
}

// Tells a missing key from one with an empty value. Keys are stored in lower case, so the key
// passed here must be lower case too.
std::optional<std::string> field(const FrontMatter& front, const char* key)
{
    auto it = front.fields.find(key);
    if (it == front.fields.end())
        return std::nullopt;
    return it->second;
}

// Calls `take` for every entry of every folder of the kind, in search order.
template <typename Take>
void walk_definitions(const fs::path& home, const std::optional<fs::path>& project, std::string_view kind, Take take)
{
    for (const ExtensionDir& dir : extension_dirs(home, project, kind)) {
        std::error_code ec;
        // A folder that is missing or cannot be opened sets the error code and is skipped; an
        // error while advancing ends that folder only, and the walk goes on with the next.
        for (fs::directory_iterator it(dir.folder, ec), end; !ec && it != end; it.increment(ec))
            take(it->path(), dir.scope);
    }
}

// A command or sub-agent file: lower-case `md`, readable, with a valid name and a body.
struct MarkdownDef {
    std::string name;
    FrontMatter front;
};
// The file's stem stands in for a missing name: "review.md" gives "review". A name field that is
// present but empty does not fall back; it fails the name check and the file is skipped.
std::optional<MarkdownDef> read_markdown_def(const fs::path& entry)
{
    if (entry.extension() != ".md")
        return std::nullopt;
    auto text = read_markdown_limited(entry);
    if (!text)
        return std::nullopt;
    FrontMatter front = parse_front_matter(*text);
    std::string name = field(front, "name").value_or(entry.stem().string());
    if (!is_valid_name(name) || text::is_blank(front.body))
        return std::nullopt;
    return MarkdownDef{std::move(name), std::move(front)};
}

// Moves the definitions out in the map's key order, so the map's values should not be used
// afterwards.
template <typename Def>
std::vector<Def> sorted_values(std::map<std::string, Def>& by_name)
{
    std::vector<Def> out;
    out.reserve(by_name.size());
    for (auto& [name, def] : by_name)
        out.push_back(std::move(def));
    return out;
}

}  // namespace

// Order decides precedence for the callers: plugins first, then the user's folder, then the
// project's ".claude" and ".kavra", so the project's ".kavra" overrides the rest.
std::vector<ExtensionDir> extension_dirs(const fs::path& home, const std::optional<fs::path>& project, std::string_view kind)
{
    std::vector<ExtensionDir> dirs;
    for (const EnabledPlugin& plugin : enabled_plugins(home))
        dirs.push_back(ExtensionDir{plugin.folder / kind, "plugin:" + plugin.name});
    const fs::path user = home / kind;
    dirs.push_back(ExtensionDir{user, "user"});
    if (project) {
        for (const char* own : {".claude", ".kavra"}) {
            fs::path folder = *project / own / kind;
            // When the home folder is the project's own ".kavra" or ".claude", the same path would
            // be listed twice and its entries relabelled from "user" to "project". The comparison
            // is textual and does not resolve links.
            if (folder.lexically_normal() != user.lexically_normal())
                dirs.push_back(ExtensionDir{std::move(folder), "project"});
        }
    }
    return dirs;
}

// Without an opening "---" and a later line starting with "---", the whole text is the body and
// there are no fields. For "---\nname: x\n---\nbody" the closing mark is found at 11, the header
// is "\nname: x", and the result is the field name = x with the body "body".
FrontMatter parse_front_matter(std::string_view text)
{
    while (text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());
    FrontMatter out;
    std::size_t close = std::string_view::npos;
    // The search starts at 3, on the line break after the opening mark, so an empty header closed
    // on the very next line is found too.
    if (text.size() > 2 && text.starts_with("---"))
        close = text.find("\n---", 3);
    if (close == std::string_view::npos) {
        out.body = std::string(text);
        return out;
    }
    std::string_view header = text.substr(3, close - 3);
    while (!header.empty()) {
        const std::size_t end = header.find('\n');
        std::string_view line = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        // Lines without a colon and lines indented by a space, such as nested values, are passed
        // over.
        if (colon == std::string_view::npos || line.starts_with(' '))
            continue;
        const std::string_view key = text::trim(line.substr(0, colon));
        if (key.empty())
            continue;
        // Only the first colon splits, so "note: a: b" gives "a: b". A repeated key keeps its last
        // value.
        out.fields[text::to_lower(key)] = std::string(strip_quotes(text::trim(line.substr(colon + 1))));
    }
    // Skips the four bytes of the line break and the closing "---".
    std::string_view body = text.substr(close + 4);
    while (!body.empty() && (body.front() == '\r' || body.front() == '\n'))
        body.remove_prefix(1);
    out.body = std::string(body);
    return out;
}

std::optional<std::string> read_markdown_limited(const fs::path& path)
{
    // lstat does not follow a link at the path's end, so a linked file is refused, as are folders
    // and pipes. Checking the size here avoids loading a large file.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<std::uint64_t>(info.st_size) > markdown_limit_bytes)
        return std::nullopt;
    auto bytes = read_text_file(path);
    // The size is tested again because the file may have grown between lstat and the read.
    if (!bytes || bytes->size() > markdown_limit_bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

// Decodes whole UTF-8 characters, so letters outside ASCII count as letters; "my_skill-2" passes,
// while an empty name or broken UTF-8 does not.
bool is_valid_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (std::size_t at = 0; at < name.size();) {
        const text::Utf8Char c = text::decode_at(name, at);
        if (!c.valid)
            return false;
        if (!(text::is_letter(c.value) || text::is_digit(c.value) || c.value == U'-' || c.value == U'_'))
            return false;
        at += c.length;
    }
    return true;
}

std::vector<SkillDef> list_skills(const fs::path& home, const std::optional<fs::path>& project)
{
    std::map<std::string, SkillDef> by_name;
    walk_definitions(home, project, "skills", [&](const fs::path& entry, const std::string& scope) {
        // Each skill is a folder holding SKILL.md; an entry without that file is skipped by the
        // failed read.
        const fs::path file = entry / "SKILL.md";
        auto text = read_markdown_limited(file);
        if (!text)
            return;
        FrontMatter front = parse_front_matter(*text);
        std::string name = field(front, "name").value_or(entry.filename().string());
        if (!is_valid_name(name))
            return;
        std::string description;
        if (auto given = field(front, "description")) {
            description = std::move(*given);
        } else {
            // Without a description field, the first non-blank body line serves, less its heading
            // marks: "## Build notes" gives "Build notes". A blank body leaves the description
            // empty, and the skill is still listed.
            std::string_view body = front.body;
            while (!body.empty()) {
                const std::size_t end = body.find('\n');
                std::string_view line = body.substr(0, end);
                body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
                if (text::is_blank(line))
                    continue;
                while (line.starts_with('#'))
                    line.remove_prefix(1);
                description = std::string(text::trim(line));
                break;
            }
        }
        by_name[name] = SkillDef{name, std::move(description), scope, file.string()};
    });
    return sorted_values(by_name);
}

std::vector<SubagentDef> list_subagents(const fs::path& home, const std::optional<fs::path>& project)
{
    std::map<std::string, SubagentDef> by_name;
    walk_definitions(home, project, "agents", [&](const fs::path& entry, const std::string& scope) {
        auto def = read_markdown_def(entry);
        // The runtime's own sub-agents keep their names.
        if (!def || def->name == "general-purpose" || text::equals_ascii_nocase(def->name, "explore"))
            return;
        std::vector<std::string> tools;
        // Indexing adds an empty field when the key is absent, which leaves the tool list empty.
        // The view points into the map, so each piece is copied out.
        std::string_view list = def->front.fields["tools"];
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view piece = text::trim(list.substr(0, comma));
            // Empty pieces are dropped: "Read, Grep,," gives two tools.
            if (!piece.empty())
                tools.emplace_back(piece);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        by_name[def->name] = SubagentDef{def->name, field(def->front, "description").value_or(""), std::move(tools),
                                         std::move(def->front.body), scope, entry.string()};
    });
    return sorted_values(by_name);
}

std::vector<CommandDef> list_commands(const fs::path& home, const std::optional<fs::path>& project)
{
    std::map<std::string, CommandDef> by_name;
    walk_definitions(home, project, "commands", [&](const fs::path& entry, const std::string& scope) {
        auto def = read_markdown_def(entry);
        if (!def)
            return;
        // The hyphenated key wins over the underscored one, even when its value is empty.
        std::string hint = field(def->front, "argument-hint").value_or(field(def->front, "argument_hint").value_or(""));
        by_name[def->name] = CommandDef{def->name, field(def->front, "description").value_or(""), std::move(hint),
                                        std::move(def->front.body), scope, entry.string()};
    });
    return sorted_values(by_name);
}

// The name is trimmed, then matched exactly, letter case included. An unknown name returns an
// error listing the available skills, so the caller can choose again.
Result<std::string> run_skill_tool(const std::vector<SkillDef>& skills, std::string_view name)
{
    const std::string_view wanted = text::trim(name);
    const SkillDef* found = nullptr;
    for (const SkillDef& skill : skills)
        if (skill.name == wanted) {
            found = &skill;
            break;
        }
    if (found == nullptr) {
        std::string names;
        for (const SkillDef& skill : skills) {
            if (!names.empty())
                names += ", ";
            names += skill.name;
        }
        return Error{"нет навыка «" + std::string(name) + "»; есть: " + names};
    }
    // Read anew, so edits made since the listing take effect; a file removed in the meantime gives
    // an error.
    auto text = read_markdown_limited(found->path);
    if (!text)
        return Error{"не удалось прочитать SKILL.md"};
    // The folder goes into the answer so that paths to the skill's other files can be built from
    // it; the front matter is left out.
    const std::string folder = fs::path(found->path).parent_path().string();
    return "Навык «" + found->name + "» (папка " + folder + "; другие файлы навыка читай оттуда при необходимости):\n\n"
           + parse_front_matter(*text).body;
}

}  // namespace kavra::ext
