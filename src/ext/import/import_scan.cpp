/*
 * Finds what other tools' configuration offers for import, without changing any file. scan_imports
 * goes through a fixed table of sources and, for each, turns its MCP files, skills, commands,
 * sub-agents and instruction files into ImportItem records, all appended to one list. File
 * contents pass through read_small_text, and a file it refuses simply yields no item. The order
 * must be repeatable, because apply_imports scans again and finds items by id, and because the
 * final pass keeps the first of equal definitions.
 */
#include "ext/import/import_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <tuple>
#include <map>
#include <set>

#include <toml++/toml.h>

#include "core/path_kind.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "ext/defs/definitions.hpp"
#include "mcp/mcp_config.hpp"

namespace kavra::ext {

namespace fs = std::filesystem;

namespace {

// 2 × 1024 × 1024 bytes; a larger file is refused whole, not cut.
constexpr std::size_t small_text_limit_bytes = 2097152;
constexpr std::size_t detail_limit_chars = 160;
constexpr std::int64_t codex_timeout_max_ms = 3600000;

// How read_mcp_candidates finds the servers: a "mcpServers" member, the same plus one such member
// per project, or the TOML table "mcp_servers".
enum class McpFormat { json, json_with_projects, toml };

struct McpFile {
    fs::path path;  // relative to the profile folder, or absolute (APPDATA)
    McpFormat format = McpFormat::json;
};

// One tool's places to look. id goes into the item ids and label becomes the item's agent; the
// folder and instruction lists are relative to the profile folder.
struct ImportSource {
    std::string id;
    std::string label;
    std::vector<McpFile> mcp_files;
    std::vector<std::string> skill_dirs;
    std::vector<std::string> command_dirs;
    std::vector<std::string> agent_dirs;
    std::vector<std::string> instruction_files;
};

// The order of the rows is a rule: where two tools hold the same definition, the earlier one here
// keeps it. A row's id is part of its items' ids, so changing it changes what apply_imports can
// find.
std::vector<ImportSource> import_sources(const ImportEnv& env)
{
    std::vector<McpFile> desktop = {
        {"Library/Application Support/Claude/claude_desktop_config.json", McpFormat::json},
        {".config/Claude/claude_desktop_config.json", McpFormat::json},
    };
    if (env.appdata)
        desktop.push_back({*env.appdata / "Claude" / "claude_desktop_config.json", McpFormat::json});
    return {
        {"claude", "Claude Code",
         {{".claude.json", McpFormat::json_with_projects}, {".claude/settings.json", McpFormat::json}},
         {".claude/skills"}, {".claude/commands"}, {".claude/agents"}, {".claude/CLAUDE.md"}},
        {"claude-desktop", "Claude Desktop", std::move(desktop), {}, {}, {}, {}},
        {"codex", "Codex", {{".codex/config.toml", McpFormat::toml}}, {".codex/skills"}, {".codex/prompts"}, {},
         {".codex/AGENTS.md"}},
        {"zcode", "ZCode",
         {{".zcode/cli/config.json", McpFormat::json}, {".zcode/config.json", McpFormat::json},
          {".zcode/mcp.json", McpFormat::json}},
         {".zcode/skills", ".zcode/cli/skills"}, {".zcode/commands"}, {".zcode/agents"}, {".zcode/AGENTS.md"}},
        {"kimi", "Kimi", {{".kimi/mcp.json", McpFormat::json}, {".kimi-code/mcp.json", McpFormat::json}},
         {".kimi/skills", ".kimi-code/skills"}, {}, {".kimi/agents", ".kimi-code/agents"},
         {".kimi/AGENTS.md", ".kimi-code/AGENTS.md"}},
        {"agents", "Общие (~/.agents)", {{".agents/mcp.json", McpFormat::json}}, {".agents/skills"}, {}, {}, {}},
    };
}

// Feeds only the exists flag, so a failure to examine the path counts as absent, the opposite of
// import_path_taken. A dangling link counts as present.
bool entry_exists(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string lower_ascii(std::string_view text)
{
    return text::ascii_lower(text);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The description of a definition: the header's, else the first non-blank body line without
// its leading "#" characters.
std::string first_heading_line(std::string_view body)
{
    std::size_t at = 0;
    // With <= the text after the last newline is looked at too; once at is size + 1 the loop ends.
    while (at <= body.size()) {
        std::size_t end = body.find('\n', at);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view line = body.substr(at, end - at);
        if (!text::is_blank(line)) {
            line = text::trim(line);
            // A line of only "#" characters ends the search with an empty description.
            while (line.starts_with('#'))
                line.remove_prefix(1);
            return std::string(text::trim(line));
        }
        at = end + 1;
    }
    return {};
}

std::string definition_description(const FrontMatter& front)
{
    if (auto at = front.fields.find("description"); at != front.fields.end())
        return at->second;
    return first_heading_line(front.body);
}

// Joins member names only: the values of headers and variables, which may be keys or tokens, stay
// out of the note.
std::string join_names(const Json& object)
{
    std::string out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!out.empty())
            out += ", ";
        out += it.key();
    }
    return out;
}

// Reduces a JSON server entry to the members the program keeps and normalises "type".
Json reduce_json_entry(const Json& entry)
{
    if (!entry.is_object())
        return entry;
    Json out = Json::object();
    // Members not named here are dropped, so a JSON entry's other settings do not reach the user's
    // mcp.json.
    for (const char* key : {"command", "args", "env", "url", "headers", "type", "disabled"})
        if (auto at = entry.find(key); at != entry.end())
            out[key] = *at;
    if (auto type = out.find("type"); type != out.end()) {
        if (type->is_string()) {
            const std::string value = type->get<std::string>();
            if (value == "local")
                *type = "stdio";
            else if (value == "remote" || value == "streamable-http" || value == "streamable_http"
                     || value == "streamableHttp")
                *type = "http";
        }
    } else if (out.contains("url") && !out.contains("command")) {
        // Without a type, a url alone means http; with a command beside it the entry stays
        // untyped.
        out["type"] = "http";
    }
    return out;
}

// Takes a possibly absent node, as table->get returns it. Only a string counts: an integer or
// boolean is treated like a missing value.
std::optional<std::string> toml_text(const toml::node* node)
{
    if (node == nullptr)
        return std::nullopt;
    if (auto value = node->as_string())
        return value->get();
    return std::nullopt;
}

// One member of Codex's `mcp_servers` in the program's entry format.
Json import_mcp_entry(const toml::node& node)
{
    const toml::table* table = node.as_table();
    if (table == nullptr)
        return Json::object();
    Json out = Json::object();
    // A url decides the kind: command, args and env are then not read.
    if (auto url = toml_text(table->get("url"))) {
        out["type"] = "http";
        out["url"] = *url;
        // Later steps replace a header of the same name: an "Authorization" in env_http_headers
        // wins over the bearer token, which wins over one in http_headers.
        Json headers = Json::object();
        if (const toml::table* fixed = table->get_as<toml::table>("http_headers"))
            for (const auto& [key, value] : *fixed)
                if (auto text = toml_text(&value))
                    headers[std::string(key.str())] = *text;
        // Only a reference is written, such as "Bearer ${MY_TOKEN}"; the variable's value is not
        // read here.
        if (auto variable = toml_text(table->get("bearer_token_env_var")))
            headers["Authorization"] = "Bearer ${" + *variable + "}";
        if (const toml::table* from_env = table->get_as<toml::table>("env_http_headers"))
            for (const auto& [key, value] : *from_env)
                if (auto variable = toml_text(&value))
                    headers[std::string(key.str())] = "${" + *variable + "}";
        if (!headers.empty())
            out["headers"] = std::move(headers);
    } else {
        if (auto command = toml_text(table->get("command")))
            out["command"] = *command;
        if (const toml::array* args = table->get_as<toml::array>("args")) {
            Json list = Json::array();
            for (const toml::node& arg : *args)
                if (auto text = toml_text(&arg))
                    list.push_back(*text);
            if (!list.empty())
                out["args"] = std::move(list);
        }
        if (const toml::table* env = table->get_as<toml::table>("env")) {
            Json variables = Json::object();
            for (const auto& [key, value] : *env)
                if (auto text = toml_text(&value))
                    variables[std::string(key.str())] = *text;
            if (!variables.empty())
                out["env"] = std::move(variables);
        }
    }
    // The flag is inverted: only enabled = false leaves a mark, while an absent or true one adds
    // nothing.
    if (const auto* enabled = table->get_as<bool>("enabled"); enabled != nullptr && !enabled->get())
        out["disabled"] = true;
    std::optional<double> seconds;
    if (const auto* whole = table->get_as<std::int64_t>("tool_timeout_sec"))
        seconds = static_cast<double>(whole->get());
    else if (const auto* real = table->get_as<double>("tool_timeout_sec"))
        seconds = real->get();
    if (seconds) {
        // Fractions of a second are dropped: 2.5 gives 2000 ms, 0.5 becomes 0 and sets no timeout,
        // 7200 is held at 3600000. NaN fails the > 0 test as well, so it never reaches the cast.
        const double truncated = std::trunc(*seconds);
        // Compared as a real number first: a huge value must not overflow the integer.
        if (truncated > 0) {
            const double ms = truncated * 1000.0;
            out["timeout"] = ms >= static_cast<double>(codex_timeout_max_ms) ? codex_timeout_max_ms
                                                                              : static_cast<std::int64_t>(ms);
        }
    }
    return out;
}

// project is set only for servers found under a project of a json_with_projects file, and holds
// that project's key.
struct McpCandidate {
    std::string name;
    Json entry;
    std::optional<std::string> project;
};

void add_server_map(const Json& map, const std::optional<std::string>& project, std::vector<McpCandidate>& out)
{
    if (!map.is_object())
        return;
    // nlohmann's object keeps its members in ascending byte order of their names.
    for (auto it = map.begin(); it != map.end(); ++it)
        out.push_back({it.key(), reduce_json_entry(it.value()), project});
}

std::vector<McpCandidate> read_mcp_candidates(const fs::path& path, McpFormat format)
{
    std::vector<McpCandidate> out;
    auto text = read_small_text(path);
    if (!text)
        return out;
    if (format == McpFormat::toml) {
        try {
            toml::table root = toml::parse(*text);
            if (const toml::table* servers = root.get_as<toml::table>("mcp_servers")) {
                std::map<std::string, Json> sorted;
                for (const auto& [key, value] : *servers)
                    sorted.emplace(std::string(key.str()), import_mcp_entry(value));
                for (auto& [name, entry] : sorted)
                    out.push_back({name, std::move(entry), std::nullopt});
            }
        } catch (const toml::parse_error&) {
            // Malformed TOML gives nothing, as every unreadable file of the scan does.
        }
        return out;
    }
    auto root = parse_json(*text);
    if (!root)
        return out;
    // A file without "mcpServers" is read as a bare server map only when it is called mcp.json; in
    // a settings file the top-level members are other settings and would turn up as servers.
    if (root->is_object() && root->contains("mcpServers"))
        add_server_map(root->at("mcpServers"), std::nullopt, out);
    else if (format == McpFormat::json && path.filename() == "mcp.json")
        add_server_map(*root, std::nullopt, out);
    if (format == McpFormat::json_with_projects && root->is_object()) {
        auto projects = root->find("projects");
        if (projects != root->end() && projects->is_object())
            for (auto it = projects->begin(); it != projects->end(); ++it) {
                if (!it.value().is_object())
                    continue;
                auto servers = it.value().find("mcpServers");
                if (servers != it.value().end() && servers->is_object())
                    add_server_map(*servers, it.key(), out);
            }
    }
    return out;
}

// A query may hold a key, so the shown address stops before it: "host/mcp?key=1" gives "host/mcp".
// The entry itself keeps the full url.
std::string url_without_query(std::string_view url)
{
    const std::size_t cut = url.find_first_of("?#");
    return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

// Fills detail and note for display and leaves the entry alone. A url takes precedence over a
// command, as in import_mcp_entry.
void describe_server(const Json& entry, ImportItem& item)
{
    if (!entry.is_object())
        return;
    if (auto url = entry.find("url"); url != entry.end() && url->is_string()) {
        item.detail = url_without_query(url->get_ref<const std::string&>());
        if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object())
            item.note = "заголовки: " + join_names(*headers);
        return;
    }
    std::string command;
    if (auto at = entry.find("command"); at != entry.end() && at->is_string())
        command = at->get<std::string>();
    std::string line = command;
    // Holds the preceding argument unmasked, since looks_secret needs the option's name: "--token"
    // followed by "abc" shows as "--token •••". Starting with the command lets the first argument
    // be tested the same way.
    std::string previous = command;
    if (auto args = entry.find("args"); args != entry.end() && args->is_array())
        for (const Json& arg : *args) {
            if (!arg.is_string())
                continue;
            const std::string& value = arg.get_ref<const std::string&>();
            line += ' ';
            line += looks_secret(value, previous) ? "•••" : value;
            previous = value;
        }
    item.detail = collapse_detail(line);
    if (auto env = entry.find("env"); env != entry.end() && env->is_object())
        item.note = "переменные: " + join_names(*env);
}

void scan_mcp(const ImportEnv& env, const ImportSource& source, const std::set<std::string>& existing,
              std::vector<ImportItem>& items)
{
    // The "://" and the closing slash bound the host, so a longer host name that merely begins or
    // ends with site_host does not match.
    const std::string own_site = "://" + env.site_host + "/";
    for (const McpFile& file : source.mcp_files) {
        const fs::path path = file.path.is_absolute() ? file.path : env.profile / file.path;
        for (McpCandidate& candidate : read_mcp_candidates(path, file.format)) {
            if (candidate.entry.is_object() && !env.site_host.empty()) {
                auto url = candidate.entry.find("url");
                if (url != candidate.entry.end() && url->is_string()
                    && url->get_ref<const std::string&>().find(own_site) != std::string::npos)
                    continue;
            }
            ImportItem item;
            // For example "mcp:claude:fs", or "mcp:claude:fs:/work/app" for a project's server.
            // Built from scanned data alone, the id comes out the same when apply_imports scans
            // unchanged files again.
            item.id = "mcp:" + source.id + ":" + candidate.name;
            if (candidate.project)
                item.id += ":" + *candidate.project;
            item.agent = source.label;
            item.kind = "mcp";
            item.name = candidate.name;
            item.source = path_display_string(path);
            item.exists = existing.contains(candidate.name);
            describe_server(candidate.entry, item);
            if (candidate.project) {
                std::string note = "у " + source.label + " — только в проекте " + *candidate.project;
                if (item.note)
                    note += "; " + *item.note;
                item.note = std::move(note);
            }
            // An invalid server stays in the list with its problem, and apply_imports refuses it.
            // The check has to come before the entry is moved into the item below.
            if (auto valid = mcp::validate_server_config(candidate.name, candidate.entry); !valid)
                item.problem = valid.error().message;
            item.entry = std::move(candidate.entry);
            items.push_back(std::move(item));
        }
    }
}

// The entries of a folder, sorted by name; none when it cannot be listed.
std::vector<fs::path> sorted_entries(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        out.push_back(it->path());
    }
    // A directory is listed in no particular order, so sorting is what makes the scan repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

void scan_skills(const ImportEnv& env, const ImportSource& source, std::vector<ImportItem>& items)
{
    for (const std::string& relative : source.skill_dirs)
        for (const fs::path& entry : sorted_entries(env.profile / relative)) {
            const std::string entry_name = file_name_string(entry);
            if (entry_name.starts_with('.'))
                continue;
            auto text = read_small_text(entry / "SKILL.md");
            if (!text)
                continue;
            const FrontMatter front = parse_front_matter(*text);
            std::string name = entry_name;
            if (auto at = front.fields.find("name"); at != front.fields.end())
                name = at->second;
            // The name becomes a folder name under the home folder, so one taken from the header
            // is checked like the folder's own.
            if (!is_valid_name(name))
                continue;
            ImportItem item;
            item.id = "skill:" + source.id + ":" + name;
            item.agent = source.label;
            item.kind = "skill";
            item.name = name;
            item.detail = collapse_detail(definition_description(front));
            item.source = path_display_string(entry);
            item.exists = entry_exists(env.home / "skills" / name);
            item.path = entry;
            item.text = std::move(*text);
            items.push_back(std::move(item));
        }
}

// Reads one folder of commands or sub-agents. Commands may also lie one sub-folder down, and the
// sub-folder's name does not enter the item's name: a/run.md and run.md both give "run", and
// a/run.md, first in path order, is kept.
void import_markdown_items(const ImportEnv& env, const ImportSource& source, const fs::path& folder,
                           const std::string& kind, std::vector<ImportItem>& items)
{
    // Names accepted from this folder. A file rejected for its name or its blank body is not
    // added, so it does not block a later namesake.
    std::set<std::string> taken;
    std::vector<fs::path> paths;
    for (const fs::path& entry : sorted_entries(folder)) {
        if (kind == "command" && is_folder_path(entry)) {
            for (const fs::path& inner : sorted_entries(entry))
                paths.push_back(inner);
            continue;
        }
        paths.push_back(entry);
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        if (path.extension() != ".md")
            continue;
        auto text = read_small_text(path);
        if (!text)
            continue;
        const FrontMatter front = parse_front_matter(*text);
        std::string name = path.stem().string();
        if (kind == "agent")
            if (auto at = front.fields.find("name"); at != front.fields.end())
                name = at->second;
        if (!is_valid_name(name) || text::is_blank(front.body) || taken.contains(name))
            continue;
        taken.insert(name);
        ImportItem item;
        item.id = kind + ":" + source.id + ":" + name;
        item.agent = source.label;
        item.kind = kind;
        item.name = name;
        item.detail = collapse_detail(definition_description(front));
        item.source = path_display_string(path);
        item.exists = entry_exists(env.home / (kind == "command" ? "commands" : "agents") / (name + ".md"));
        item.path = path;
        item.text = std::move(*text);
        items.push_back(std::move(item));
    }
}

// The instruction text without the program's own link block and its import lines.
std::string clean_instructions(std::string text)
{
    // Each round removes one block, markers included. A begin without an end after it stops the
    // loop and its text is kept, since where the block ends is unknown.
    for (;;) {
        const std::size_t begin = text.find("<!-- kavra:begin -->");
        if (begin == std::string::npos)
            break;
        const std::size_t end = text.find("<!-- kavra:end -->", begin);
        if (end == std::string::npos)
            break;
        text.erase(begin, end + std::string_view("<!-- kavra:end -->").size() - begin);
    }
    std::string kept;
    std::size_t at = 0;
    bool first = true;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = std::string_view(text).substr(at, end - at);
        const std::string_view start = text::trim_start(line);
        // Drops a line such as "@~/.kavra/x.md" and keeps "@docs/x.md". The newline goes with it,
        // so "a", the dropped line and "b" become "a\nb".
        if (!(start.starts_with('@') && start.find(".kavra") != std::string_view::npos)) {
            if (!first)
                kept += '\n';
            kept += line;
            first = false;
        }
        at = end + 1;
    }
    return std::string(text::trim(kept));
}

// item.text holds the cleaned text, and import_instructions searches for and appends exactly this,
// so the exists flag and the later check look for the same string.
void scan_instructions(const ImportEnv& env, const ImportSource& source, const std::string& about,
                       std::vector<ImportItem>& items)
{
    for (const std::string& relative : source.instruction_files) {
        const fs::path path = env.profile / relative;
        auto text = read_small_text(path);
        if (!text)
            continue;
        std::string cleaned = clean_instructions(std::move(*text));
        if (cleaned.empty())
            continue;
        ImportItem item;
        item.id = "instructions:" + source.id;
        item.agent = source.label;
        item.kind = "instructions";
        item.name = file_name_string(path);
        item.detail = collapse_detail(first_heading_line(cleaned));
        item.source = path_display_string(path);
        item.exists = about.find(cleaned) != std::string::npos;
        // The text is trimmed, so it ends without a newline and the last line needs the + 1:
        // "a\nb" gives 2.
        const auto lines = std::count(cleaned.begin(), cleaned.end(), '\n') + 1;
        item.note = std::to_string(lines) + " строк — допишутся в «О себе»";
        item.text = std::move(cleaned);
        items.push_back(std::move(item));
    }
}

// Serves the exists flags only. A missing or malformed file gives no names, and merge_servers
// looks again under the lock before it writes.
std::set<std::string> existing_server_names(const fs::path& home)
{
    std::set<std::string> names;
    auto text = read_small_text(mcp::user_mcp_file(home));
    if (!text)
        return names;
    auto root = parse_json(*text);
    if (!root)
        return names;
    const Json* map = &*root;
    if (root->is_object() && root->contains("mcpServers"))
        map = &root->at("mcpServers");
    if (map->is_object())
        for (auto it = map->begin(); it != map->end(); ++it)
            names.insert(it.key());
    return names;
}

}  // namespace

// Leaves out entry, path and text: the entry holds the unmasked arguments, headers and variables,
// and apply_imports gets all three from its own scan. note and problem are present as null when
// unset.
OrderedJson ImportItem::to_json() const
{
    OrderedJson out;
    out["id"] = id;
    out["agent"] = agent;
    out["kind"] = kind;
    out["name"] = name;
    out["detail"] = detail;
    out["source"] = source;
    out["exists"] = exists;
    out["note"] = note ? OrderedJson(*note) : OrderedJson(nullptr);
    out["problem"] = problem ? OrderedJson(*problem) : OrderedJson(nullptr);
    return out;
}

std::optional<std::string> read_small_text(const fs::path& path)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is then checked on
    // the open descriptor. Unlike in copy_regular_file, links are followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > small_text_limit_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // A file that grows while it is read is cut at the size checked: never more than the limit.
    while (filled < text.size()) {
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // A file that shrank meanwhile leaves filled short of the size; without this the text would
    // end in zero bytes.
    text.resize(filled);
    if (!text::is_valid_utf8(text))
        return std::nullopt;
    return text;
}

// Counts characters, not bytes; a longer text becomes its first 160 characters plus the ellipsis,
// 161 in all.
std::string collapse_detail(std::string_view text)
{
    std::string collapsed = text::collapse_whitespace(text);
    if (text::char_count(collapsed) <= detail_limit_chars)
        return collapsed;
    return std::string(text::take_chars(collapsed, detail_limit_chars)) + "…";
}

// A guess for display only: masking too much costs a less readable detail, since the imported
// entry keeps the real value. previous is the argument before this one, or the command for the
// first.
bool looks_secret(std::string_view argument, std::string_view previous)
{
    // An option's name gives its value away: after "--api-key" whatever follows is masked. The
    // dash is required, so a plain word before the argument does not trigger it.
    if (previous.starts_with('-') && contains_any(lower_ascii(previous), {"key", "token", "secret", "password", "auth", "pat"}))
        return true;
    static constexpr std::array<std::string_view, 9> prefixes = {
        "sk-", "sk_", "ghp_", "gho_", "github_pat_", "xox", "AKIA", "glpat-", "Bearer ",
    };
    for (std::string_view prefix : prefixes)
        if (argument.starts_with(prefix))
            return true;
    // Judges the part before the first "=", so "API_KEY=abc" and "--token=abc" are both caught.
    if (const std::size_t equals = argument.find('='); equals != std::string_view::npos
        && contains_any(lower_ascii(argument.substr(0, equals)), {"key", "token", "secret", "password"}))
        return true;
    // From 32 characters on, a mix of letters and digits with nothing else but - _ = + looks like
    // a key. A slash, dot or colon rules it out, which spares paths and addresses; letters alone
    // or digits alone do not count.
    if (argument.size() > 31) {
        bool digit = false;
        bool letter = false;
        for (char c : argument) {
            if (c >= '0' && c <= '9')
                digit = true;
            else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                letter = true;
            else if (c != '-' && c != '_' && c != '=' && c != '+')
                return false;
        }
        return digit && letter;
    }
    return false;
}

std::vector<ImportItem> scan_imports(const ImportEnv& env)
{
    const std::set<std::string> existing = existing_server_names(env.home);
    const std::string about = read_small_text(env.home / "CLAUDE.md").value_or(std::string());
    std::vector<ImportItem> items;
    for (const ImportSource& source : import_sources(env)) {
        scan_mcp(env, source, existing, items);
        scan_skills(env, source, items);
        for (const std::string& relative : source.command_dirs)
            import_markdown_items(env, source, env.profile / relative, "command", items);
        for (const std::string& relative : source.agent_dirs)
            import_markdown_items(env, source, env.profile / relative, "agent", items);
        scan_instructions(env, source, about, items);
    }
    // The same definition in two tools is offered once, as the first tool's. Definitions carry
    // the text read while scanning (SKILL.md, or the file) only for this comparison.
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::vector<ImportItem> kept;
    kept.reserve(items.size());
    // Kind, name and text must all be equal for a duplicate: a "review" command in two tools whose
    // texts differ by one character stays twice. Servers and instructions bypass the test.
    for (ImportItem& item : items) {
        if (item.kind == "skill" || item.kind == "command" || item.kind == "agent") {
            if (!seen.emplace(item.kind, item.name, std::move(item.text)).second)
                continue;
            // Brings the moved-from string to a known empty state; the import copies definitions
            // from path. Instructions keep their text, which import_instructions appends.
            item.text.clear();
        }
        kept.push_back(std::move(item));
    }
    return kept;
}

}  // namespace kavra::ext
