/*
 * Builds the set of paths that run by themselves and tells whether a write hits one of them.
 * collect_unattended_files gathers files from hook commands and stdio servers, and a folder from
 * git's configuration, into an UnattendedFiles, which reason_for later searches. Entries and
 * queried paths go through the same fold and real_path, and the comparison relies on that shared
 * form. For the git part, work_tree_hooks_folder climbs to the nearest .git and reads the
 * configuration files with hooks_path_in_config. An entry's real path is fixed when it is added,
 * while a queried path is looked up anew.
 */
#include "agent/runtime/permissions/unattended_files.hpp"

#include <system_error>

#include "core/home_dir.hpp"
#include "core/started_files.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

namespace {

// A command shown in a reason: on one line and short enough for the question card.
constexpr std::size_t shown_command_chars = 60;

// Brings spellings of a path to one form without touching the disk: "/p/a/../hooks/" becomes
// "/p/hooks". The trailing separator must go because it leaves an empty last component, which
// would keep "/p/hooks/" from matching "/p/hooks/x". The root stays as it is.
fs::path fold(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// The real path behind links; the folded path when it cannot be looked up.
fs::path real_path(const fs::path& path)
{
    std::error_code ec;
    // The weak form also takes paths whose end doesn't exist yet, so a file about to be created
    // below a linked folder still gets its real place.
    fs::path real = fs::weakly_canonical(path, ec);
    return ec ? path : fold(real);
}

// Compares whole components, so "/p/hook" doesn't hold "/p/hooks/x", as a plain string prefix
// would.
bool under_or_equal(const fs::path& folder, const fs::path& path)
{
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p)
            return false;
    return true;
}

std::string shown_command(std::string_view command)
{
    const std::string line = text::collapse_whitespace(command);
    // Counted after the whitespace is collapsed: 60 characters stay whole, 61 become the first 60
    // and the ellipsis.
    if (text::char_count(line) <= shown_command_chars)
        return line;
    return std::string(text::take_chars(line, shown_command_chars)) + "…";
}

void add_hooks(UnattendedFiles& set, const fs::path& project, const std::vector<ext::HookEntry>& hooks,
               std::string_view label)
{
    for (const ext::HookEntry& hook : hooks) {
        const std::string source = std::string(label) + ": " + shown_command(hook.command);
        // One command can start several files; they share the source text, so the reason shows the
        // same command for each.
        for (const fs::path& file : files_started_by_command_line(hook.command, project))
            set.add_file(file, source);
    }
}

bool is_key_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A value after "=": up to the end of the logical line, with quotes, escapes, continued lines
// and comments as git reads them; surrounding blanks dropped, inner ones kept.
std::string read_config_value(std::string_view text, std::size_t& i)
{
    // After "=", the text ` .husky/_  # x` gives ".husky/_": the leading blank is dropped, and the
    // two held blanks are never added because a comment follows. On return i stands at the newline
    // or the end of the text.
    std::string value;
    std::string blanks;  // held until something follows them
    bool quoted = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' && !quoted)
            break;
        // A backslash as the very last character has nothing to escape and is kept as an ordinary
        // one.
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            i += 2;
            // A backslash before a newline joins the lines: both characters vanish and reading
            // goes on.
            if (next == '\n')
                continue;
            value += blanks;
            blanks.clear();
            value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
            continue;
        }
        ++i;
        if (c == '"') {
            // Quotes only switch the state and may stand mid-value: `a" b "c` reads as "a b c".
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == '#' || c == ';')) {
            while (i < text.size() && text[i] != '\n')
                ++i;
            break;
        }
        // The carriage return counts as a blank, so a file with CRLF line ends doesn't leave one
        // at the end of the value.
        if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (!value.empty())
                blanks += c;
            continue;
        }
        value += blanks;
        blanks.clear();
        value += c;
    }
    return value;
}

std::optional<std::string> read_trimmed(const fs::path& path)
{
    auto read = read_text_file(path);
    if (!read)
        return std::nullopt;
    return std::string(text::trim(*read));
}

}  // namespace

void UnattendedFiles::add_file(const fs::path& path, std::string source)
{
    const fs::path written = fold(path);
    entries_.push_back(Entry{written, real_path(written), false, std::move(source)});
}

void UnattendedFiles::add_folder(const fs::path& folder, std::string source)
{
    const fs::path written = fold(folder);
    entries_.push_back(Entry{written, real_path(written), true, std::move(source)});
}

std::optional<std::string> UnattendedFiles::reason_for(std::string_view path) const
{
    if (entries_.empty() || path.empty())
        return std::nullopt;
    const fs::path written = fold(fs::path(path));
    const fs::path real = real_path(written);
    for (const Entry& entry : entries_) {
        // Either form is enough: a link elsewhere that leads to a listed file is caught by the
        // real path even though the written ones differ.
        const bool hit = entry.folder
                             ? under_or_equal(entry.written, written) || under_or_equal(entry.real, real)
                             : written == entry.written || real == entry.real;
        // The first match gives the reason, so the order of adding decides which source the user
        // sees.
        if (hit)
            return unattended_reason(entry.source);
    }
    return std::nullopt;
}

std::string unattended_reason(std::string_view source)
{
    return "правка файла, который запускается без вашего участия (" + std::string(source) + ")";
}

std::optional<std::string> hooks_path_in_config(std::string_view config)
{
    std::optional<std::string> found;
    bool in_core = false;
    std::size_t i = 0;
    while (i < config.size()) {
        const char c = config[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c == '#' || c == ';') {
            while (i < config.size() && config[i] != '\n')
                ++i;
            continue;
        }
        if (c == '[') {
            const std::size_t close = config.find(']', i);
            // A header that is never closed ends the scan, keeping what was found so far.
            if (close == std::string_view::npos)
                break;
            // "[core]" only: "[core "x"]" and "[core.x]" are subsections.
            in_core = text::equals_ascii_nocase(text::trim(config.substr(i + 1, close - i - 1)), "core");
            // Only the header is skipped, not its line, so "[core] hooksPath = x" on one line is
            // read too.
            i = close + 1;
            continue;
        }
        if (!is_key_char(c)) {
            while (i < config.size() && config[i] != '\n')
                ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < config.size() && is_key_char(config[i]))
            ++i;
        const std::string_view key = config.substr(start, i - start);
        while (i < config.size() && (config[i] == ' ' || config[i] == '\t'))
            ++i;
        if (i >= config.size() || config[i] != '=')
            continue;  // a key without a value is a boolean
        ++i;
        // Values of other keys and sections are read as well: it moves i past quoted or continued
        // lines, which could otherwise be taken for keys or headers.
        std::string value = read_config_value(config, i);
        // A later empty value clears an earlier one from the same text.
        if (in_core && text::equals_ascii_nocase(key, "hookspath"))
            found = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    }
    return found;
}

std::optional<GitHooksFolder> work_tree_hooks_folder(const fs::path& folder)
{
    fs::path top = fold(folder);
    std::vector<fs::path> configs;
    for (;;) {
        const fs::path dot_git = top / ".git";
        std::error_code ec;
        const fs::file_status status = fs::status(dot_git, ec);
        if (fs::is_directory(status)) {
            // The order counts: the loop below lets a value from the later file replace the
            // earlier one.
            configs = {dot_git / "config", dot_git / "config.worktree"};
            break;
        }
        if (fs::is_regular_file(status)) {
            // A linked work tree or a submodule: ".git" names the repository's folder; a
            // linked work tree shares the main repository's configuration ("commondir").
            const std::optional<std::string> line = read_trimmed(dot_git);
            if (!line || !line->starts_with("gitdir:"))
                return std::nullopt;
            // 7 is the length of "gitdir:"; a relative folder after it counts from the one holding
            // the .git file.
            fs::path git_dir(std::string(text::trim(std::string_view(*line).substr(7))));
            if (git_dir.is_relative())
                git_dir = top / git_dir;
            fs::path common = git_dir;
            // With git_dir "/r/.git/worktrees/w" and a commondir of "../..", common is "/r/.git".
            // Without that file common stays git_dir.
            if (const std::optional<std::string> shared = read_trimmed(git_dir / "commondir"); shared && !shared->empty())
                common = fs::path(*shared).is_relative() ? git_dir / *shared : fs::path(*shared);
            configs = {common / "config", git_dir / "config.worktree"};
            break;
        }
        // Ends the climb: a relative path runs out of parents, while the root is its own parent
        // and would loop forever.
        if (!top.has_parent_path() || top.parent_path() == top)
            return std::nullopt;
        top = top.parent_path();
    }
    std::optional<std::string> configured;
    for (const fs::path& config : configs) {
        auto text = read_text_file(config);
        if (!text)
            continue;
        if (auto value = hooks_path_in_config(*text))
            configured = std::move(value);
    }
    if (!configured)
        return std::nullopt;
    fs::path path;
    // The slash is cut off with the tilde, since appending an absolute path would replace the home
    // folder instead of extending it.
    if (configured->starts_with("~/"))
        path = user_home_dir() / configured->substr(2);
    else if (configured->starts_with("~"))
        return std::nullopt;  // another user's home: never inside this work tree
    else
        path = fs::path(*configured).is_relative() ? top / *configured : fs::path(*configured);
    // Folding must come before the test: with top "/r/p", "../hooks" becomes "/r/hooks" and is
    // seen to lie outside.
    path = fold(path);
    if (!under_or_equal(top, path))
        return std::nullopt;
    return GitHooksFolder{std::move(path), std::move(*configured), std::move(top)};
}

UnattendedFiles collect_unattended_files(const fs::path& project, const UnattendedSources& sources)
{
    UnattendedFiles set;
    add_hooks(set, project, sources.project_hooks, "хук проекта");
    add_hooks(set, project, sources.user_hooks, "ваш хук");
    add_hooks(set, project, sources.plugin_hooks, "хук плагина");
    for (const auto& [name, config] : sources.servers) {
        // Only an enabled stdio server starts a local program whose files could matter.
        if (config.disabled || config.transport.kind != mcp::TransportKind::stdio)
            continue;
        for (const fs::path& file : files_started_by_program(config.transport.command, config.transport.args, project))
            set.add_file(file, "MCP-сервер «" + name + "»");
    }
    // With hooksPath "_" the folder above is the work tree itself; it is left out below, as adding
    // it would make each Write or Edit in the project ask.
    if (std::optional<GitHooksFolder> hooks = work_tree_hooks_folder(project)) {
        const std::string source = "хуки git: " + hooks->configured;
        set.add_folder(hooks->path, source);
        // husky keeps the hooks one folder up and points git at stubs in "_" that run them.
        if (hooks->path.filename() == "_" && hooks->path.parent_path() != hooks->work_tree)
            set.add_folder(hooks->path.parent_path(), source);
    }
    return set;
}

}  // namespace kavra::agent
