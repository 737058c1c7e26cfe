#include "agent/guard/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <forward_list>
#include <span>

#include "agent/guard/repository_folders.hpp"
#include "core/text.hpp"

namespace kavra::guard {

namespace {

constexpr std::array<std::string_view, 8> kSecretFolders = {
    ".ssh", ".aws", ".gnupg", ".kube", ".azure", ".docker", ".password-store", "Keychains"};
constexpr std::array<std::string_view, 5> kConfigSecretFolders = {"gh", "op", "hub", "doctl", "gcloud"};
constexpr std::array<std::string_view, 5> kExceptionEndings = {".example", ".sample", ".template", ".dist", ".tmpl"};
constexpr std::array<std::string_view, 12> kTextLikeExtensions = {
    "", "json", "yaml", "yml", "toml", "ini", "txt", "conf", "cfg", "properties", "xml", "plist"};
constexpr std::array<std::string_view, 18> kSecretFileNames = {
    ".netrc", ".npmrc", ".pypirc", ".git-credentials", ".pgpass", ".my.cnf", "credentials", "credentials.json",
    ".credentials.json", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "auth.json", ".claude.json",
    "service-account.json", ".token", "token"};
constexpr std::array<std::string_view, 8> kSecretExtensions = {"pem", "key", "p12", "pfx", "jks", "keystore", "ppk", "kdbx"};
constexpr std::array<std::string_view, 11> kSecretWords = {
    "secret", "passw", "access_token", "api_token", "auth_token", "refresh_token", "api-token", "apitoken",
    "apikey", "api_key", "api-key"};
constexpr std::array<std::string_view, 5> kSecretEndings = {"-pass", "_pass", ".pass", "_token", "-token"};

constexpr std::array<std::string_view, 5> kFixedTempLocations = {
    "/tmp", "/private/tmp", "/var/tmp", "/var/folders", "/private/var/folders"};

constexpr std::size_t kMaxNameBytes = 255;

// A plain loop: find_first_of calls memchr once per character of the text.
bool has_glob_chars(std::string_view text)
{
    for (char c : text)
        if (c == '*' || c == '?' || c == '[')
            return true;
    return false;
}

// The components of a path one at a time, by the rules of path_component_views, without
// building a vector.
class ComponentReader {
public:
    explicit ComponentReader(std::string_view path)
        : path_(path)
    {
    }

    bool next(std::string_view& component)
    {
        if (!started_) {
            started_ = true;
            if (!path_.empty() && path_[0] == '/') {
                pos_ = 1;
                any_ = true;
                component = path_.substr(0, 1);
                return true;
            }
        }
        while (pos_ <= path_.size()) {
            std::size_t slash = path_.find('/', pos_);
            if (slash == std::string_view::npos)
                slash = path_.size();
            const std::string_view piece = path_.substr(pos_, slash - pos_);
            pos_ = slash + 1;
            if (piece.empty())
                continue;
            const bool keep = piece != "." || (first_ && !any_);
            first_ = false;
            if (keep) {
                any_ = true;
                component = piece;
                return true;
            }
        }
        return false;
    }

private:
    std::string_view path_;
    std::size_t pos_ = 0;
    bool started_ = false;
    bool any_ = false;    // a component was given
    bool first_ = true;   // no non-empty piece read yet
};

template<std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value)
{
    for (std::string_view item : list)
        if (item == value)
            return true;
    return false;
}

// Stands for "any other text" in the names a glob is compared with: a "*" of the glob may
// take it, nothing else of the name.
constexpr char kFiller = '\x01';

std::size_t match_bracket(std::string_view pattern, std::size_t pos, unsigned char c, bool& matched);

// What a "*" may take: any text, as in the shell, or only filler.
enum class StarTakes { anything, filler };
bool walk_glob(std::string_view pattern, std::string_view name, std::uint64_t& steps, StarTakes star);

// A glob read by its literal parts: "?" and "[…]" match as in the shell, but "*" takes only
// filler, so a star names nothing by itself ("*" is no secret name, "*.pem" is one).
bool literally_matches(std::string_view pattern, std::string_view name, std::uint64_t* steps)
{
    std::uint64_t local_steps = 0;
    return walk_glob(pattern, name, steps != nullptr ? *steps : local_steps, StarTakes::filler);
}

// A component as written matches a name exactly; a glob component matches what its literal
// parts name.
bool component_matches(std::string_view component, bool glob, std::string_view name, std::uint64_t* steps)
{
    // No real name is longer than 255 bytes; a longer pattern is taken as matching rather
    // than spending time on it.
    if (glob)
        return component.size() > kMaxNameBytes || literally_matches(component, name, steps);
    return component == name;
}

bool component_matches(std::string_view component, std::string_view name, std::uint64_t* steps)
{
    return component_matches(component, has_glob_chars(component), name, steps);
}

template<std::size_t N>
bool component_matches_any(std::string_view component, const std::array<std::string_view, N>& names,
                           std::uint64_t* steps)
{
    const bool glob = has_glob_chars(component);
    for (std::string_view name : names)
        if (component_matches(component, glob, name, steps))
            return true;
    return false;
}

// The file-name rules on a lower-cased name without glob characters.
bool is_secret_file_name(std::string_view name)
{
    for (std::string_view ending : kExceptionEndings)
        if (name.ends_with(ending))
            return false;
    const std::size_t dot = name.rfind('.');
    const std::string_view extension =
        (dot == std::string_view::npos || dot == 0) ? std::string_view() : name.substr(dot + 1);
    std::string_view stem = name;
    if (dot != std::string_view::npos && dot != 0)
        stem = name.substr(0, dot);
    if (contains(kSecretFileNames, name))
        return true;
    if (name == ".env" || name.starts_with(".env."))
        return true;
    if (extension == "env")
        return true;
    if (contains(kSecretExtensions, extension))
        return true;
    if (!contains(kTextLikeExtensions, extension))
        return false;
    for (std::string_view word : kSecretWords)
        if (stem.find(word) != std::string_view::npos)
            return true;
    for (std::string_view ending : kSecretEndings)
        if (stem.ends_with(ending))
            return true;
    return false;
}

// Names that stand for every rule of the file-name test; a glob file name is a secret when
// it can match one of them.
std::string concat(std::string_view a, std::string_view b, std::string_view c = {})
{
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a);
    out.append(b);
    out.append(c);
    return out;
}

const std::vector<std::string>& secret_name_probes()
{
    static const std::vector<std::string> probes = [] {
        std::vector<std::string> list;
        for (std::string_view name : kSecretFileNames)
            list.emplace_back(name);
        for (std::string_view name : {".env", ".env.local", "prod.env", "\x01.env"})
            list.emplace_back(name);
        for (std::string_view extension : kSecretExtensions) {
            list.push_back(concat("\x01.", extension));
            list.push_back(concat(".", extension));
        }
        for (std::string_view extension : kTextLikeExtensions) {
            const std::string suffix = extension.empty() ? std::string() : concat(".", extension);
            for (std::string_view word : kSecretWords) {
                list.push_back(concat(word, suffix));
                list.push_back(concat("\x01", word, concat("\x01", suffix)));
                list.push_back(concat(".", word, suffix));
            }
            for (std::string_view ending : kSecretEndings) {
                list.push_back(concat("\x01", ending, suffix));
                list.push_back(concat(ending, suffix));
            }
        }
        return list;
    }();
    return probes;
}

bool is_secret_last_component(std::string_view component, std::uint64_t* steps)
{
    const std::string name = text::to_lower(component);
    if (!has_glob_chars(name))
        return is_secret_file_name(name);
    if (name.size() > kMaxNameBytes)
        return true;
    // A star stands for no text, and for other text: "*.secret.yaml" holds a secret word
    // whatever the star takes.
    if (name.find_first_of("?[") == std::string::npos) {
        std::string empty;
        std::string other;
        for (char c : name) {
            if (c == '*') {
                other += 'x';
            } else {
                empty += c;
                other += c;
            }
        }
        if ((!empty.empty() && is_secret_file_name(empty)) || is_secret_file_name(other))
            return true;
    }
    for (const std::string& probe : secret_name_probes())
        if (literally_matches(name, probe, steps))
            return true;
    return false;
}

bool is_name_component(std::string_view component)
{
    return component != "/" && component != "." && component != "..";
}

// One bracket expression at pattern[pos] ("[" already seen at pos). Sets `matched` for the
// character `c` and returns the position after "]", or npos when the bracket is not closed
// (then "[" is an ordinary character).
std::size_t match_bracket(std::string_view pattern, std::size_t pos, unsigned char c, bool& matched)
{
    std::size_t i = pos + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < pattern.size()) {
        const char ch = pattern[i];
        if (ch == ']' && !first) {
            matched = found != negate;
            return i + 1;
        }
        first = false;
        if (ch == '[' && i + 1 < pattern.size() && (pattern[i + 1] == ':' || pattern[i + 1] == '=' || pattern[i + 1] == '.')) {
            // A character class such as [:alpha:]: taken as matching anything, which errs
            // towards asking.
            const std::size_t end = pattern.find(pattern[i + 1], i + 2);
            if (end != std::string_view::npos && end + 1 < pattern.size() && pattern[end + 1] == ']') {
                found = true;
                i = end + 2;
                continue;
            }
        }
        unsigned char low = static_cast<unsigned char>(ch);
        if (ch == '\\' && i + 1 < pattern.size()) {
            ++i;
            low = static_cast<unsigned char>(pattern[i]);
        }
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            unsigned char high = static_cast<unsigned char>(pattern[i + 2]);
            i += 2;
            if (pattern[i] == '\\' && i + 1 < pattern.size())
                high = static_cast<unsigned char>(pattern[++i]);
            if (c >= low && c <= high)
                found = true;
        } else if (c == low) {
            found = true;
        }
        ++i;
    }
    return std::string_view::npos;
}

bool walk_glob(std::string_view pattern, std::string_view name, std::uint64_t& steps, StarTakes star)
{
    // A leading "." of a name is matched only by a written ".".
    if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.'))
        return false;
    // The usual two-pointer walk: on a mismatch go back to the last "*" and let it take one
    // more character. Each "*" restarts at most name.size() times, and a later "*" replaces
    // the earlier one, so the walk is O(pattern × name).
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star_p = std::string_view::npos;
    std::size_t star_n = 0;
    while (n < name.size()) {
        ++steps;
        bool advanced = false;
        if (p < pattern.size()) {
            const char pc = pattern[p];
            const unsigned char nc = static_cast<unsigned char>(name[n]);
            if (pc == '*') {
                star_p = p++;
                star_n = n;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++n;
                advanced = true;
            } else if (pc == '[') {
                bool matched = false;
                const std::size_t after = match_bracket(pattern, p, nc, matched);
                if (after == std::string_view::npos) {
                    if (nc == '[') {
                        ++p;
                        ++n;
                        advanced = true;
                    }
                } else if (matched) {
                    p = after;
                    ++n;
                    advanced = true;
                }
            } else {
                std::size_t literal = p;
                if (pc == '\\' && p + 1 < pattern.size())
                    literal = p + 1;
                if (static_cast<unsigned char>(pattern[literal]) == nc) {
                    p = literal + 1;
                    ++n;
                    advanced = true;
                }
            }
        }
        if (advanced)
            continue;
        // The last star takes one more character (with StarTakes::filler, only filler).
        if (star_p == std::string_view::npos || (star == StarTakes::filler && name[star_n] != kFiller))
            return false;
        p = star_p + 1;
        n = ++star_n;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view name, std::uint64_t* steps)
{
    std::uint64_t local_steps = 0;
    return walk_glob(pattern, name, steps != nullptr ? *steps : local_steps, StarTakes::anything);
}

std::vector<std::string_view> path_component_views(std::string_view path)
{
    std::vector<std::string_view> components;
    if (!path.empty() && path[0] == '/') {
        components.push_back(path.substr(0, 1));
        path.remove_prefix(1);
    }
    bool first = true;
    for_each_path_piece(path, [&](std::string_view piece) {
        if (piece.empty())
            return;
        if (piece != "." || (first && components.empty()))
            components.push_back(piece);
        first = false;
    });
    return components;
}

std::vector<std::string> path_component_texts(std::string_view path)
{
    std::vector<std::string> components;
    for (std::string_view piece : path_component_views(path))
        components.push_back(text::is_valid_utf8(piece) ? std::string(piece) : text::to_valid_utf8(piece));
    return components;
}

bool path_starts_with(std::string_view path, std::string_view prefix)
{
    ComponentReader a(path);
    ComponentReader b(prefix);
    std::string_view want;
    if (!b.next(want))
        return false;
    do {
        std::string_view have;
        if (!a.next(have) || have != want)
            return false;
    } while (b.next(want));
    return true;
}

// A process's environment holds whatever keys and tokens it was started with, and another
// process's command line may carry a password given as an argument: /proc/PID/environ (also
// self, thread-self and task/TID/environ) and /proc/PID/cmdline. Our own command line, which
// /proc/self leads to once its link is followed, holds nothing secret.
bool is_process_secret(std::span<const std::string_view> components, std::uint64_t* steps)
{
    if (components.size() != 4 && components.size() != 6)
        return false;
    if (components[0] != "/" || !component_matches(components[1], "proc", steps))
        return false;
    if (components.size() == 6 && !component_matches(components[3], "task", steps))
        return false;
    const std::string_view process = components[2];
    const std::string_view file = components.back();
    // A glob in the process's place may name any process.
    const bool glob = has_glob_chars(process);
    const bool numbered = glob
        || (!process.empty() && std::all_of(process.begin(), process.end(), [](char c) { return c >= '0' && c <= '9'; }));
    if (component_matches(file, "environ", steps))
        return numbered || component_matches(process, "self", steps)
            || component_matches(process, "thread-self", steps);
    if (!component_matches(file, "cmdline", steps) || !numbered)
        return false;
    return glob || process != std::to_string(::getpid());
}

bool is_secrets_path(std::string_view path, std::uint64_t* steps)
{
    const std::vector<std::string_view> components = path_component_views(path);
    if (is_process_secret(components, steps))
        return true;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (!is_name_component(components[i]))
            continue;
        if (component_matches_any(components[i], kSecretFolders, steps))
            return true;
        if (i + 1 < components.size() && component_matches(components[i], ".config", steps)
            && component_matches_any(components[i + 1], kConfigSecretFolders, steps))
            return true;
    }
    if (components.empty() || !is_name_component(components.back()))
        return false;
    return is_secret_last_component(components.back(), steps);
}

bool has_secret_word(std::string_view name)
{
    const std::string lower = text::to_lower(name);
    for (std::string_view word : kSecretWords)
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

bool has_git_component(std::string_view path, std::uint64_t* steps)
{
    ComponentReader reader(path);
    for (std::string_view component; reader.next(component);) {
        if (!is_name_component(component) || component.size() < 2)
            continue;
        if (!has_glob_chars(component)) {
            if (text::equals_ascii_nocase(component, ".git"))
                return true;
        } else if (component.size() > kMaxNameBytes || glob_matches(component, ".git", steps)
                   || glob_matches(text::ascii_lower(component), ".git", steps)) {
            // Every name the glob can match: a write through ".g*" reaches the folder.
            return true;
        }
    }
    return false;
}

std::string system_temp_dir(const GuardContext& context)
{
    const char* value = std::getenv("TMPDIR");
    std::string dir = (value != nullptr && *value != '\0') ? std::string(value) : std::string("/tmp");
    if (dir.empty() || dir[0] != '/')
        return {};
    ComponentReader reader(dir);
    std::string_view component;
    reader.next(component);  // the root
    if (!reader.next(component))
        return {};
    for (const std::string* held : {&context.home_dir, &context.project_dir})
        if (!held->empty() && path_starts_with(*held, dir))
            return {};
    return dir;
}

const LinkCache::Entry& LinkCache::look(const std::string& path)
{
    if (const auto it = entries_.find(path); it != entries_.end())
        return it->second;
    Entry entry;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        entry.kind = Kind::missing;
    } else if (!S_ISLNK(info.st_mode)) {
        entry.kind = Kind::plain;
    } else {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length <= 0) {
            entry.kind = Kind::unreadable_link;
        } else {
            target.resize(static_cast<std::size_t>(length));
            entry.kind = Kind::link;
            entry.target = std::move(target);
        }
    }
    return entries_.emplace(path, std::move(entry)).first->second;
}

namespace {

// The components still to walk, the next one last: the name components of a path (empty
// and "." pieces dropped, as path_component_texts drops them), pushed in reverse.
void push_components(std::string_view path, std::vector<std::string_view>& todo)
{
    const std::size_t first = todo.size();
    for_each_path_piece(path, [&](std::string_view piece) {
        if (!piece.empty() && piece != ".")
            todo.push_back(piece);
    });
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
}

}  // namespace

std::optional<std::string> follow_links(std::string_view path, LinkCache* cache)
{
    if (path.empty() || path[0] != '/' || path.size() > PATH_MAX)
        return std::nullopt;
    LinkCache own;
    LinkCache& links = cache != nullptr ? *cache : own;
    // Texts the pending components point into: the path and each link target, with invalid
    // UTF-8 replaced as path_component_texts does ("/" is never part of a replaced sequence,
    // so replacing the whole text equals replacing each component). A list, so that adding
    // a text never moves the earlier ones.
    std::forward_list<std::string> texts;
    const auto keep_valid = [&](std::string_view text) -> std::string_view {
        if (text::is_valid_utf8(text))
            return text;
        texts.push_front(text::to_valid_utf8(text));
        return texts.front();
    };
    std::vector<std::string_view> todo;
    push_components(keep_valid(path), todo);
    std::string current;
    std::vector<std::size_t> starts;  // where each component of `current` begins
    bool exists = true;
    int followed = 0;
    while (!todo.empty()) {
        const std::string_view component = todo.back();
        todo.pop_back();
        if (component == "..") {
            if (!starts.empty()) {
                current.resize(starts.back());
                starts.pop_back();
            }
            continue;
        }
        starts.push_back(current.size());
        current += '/';
        current += component;
        if (!exists)
            continue;
        const LinkCache::Entry& entry = links.look(current);
        if (entry.kind == LinkCache::Kind::missing) {
            // The rest does not exist yet: it is taken as written.
            exists = false;
            continue;
        }
        if (entry.kind == LinkCache::Kind::plain)
            continue;
        // The kernel gives up after 40 links in one lookup; a loop ends here the same way.
        if (++followed > 40 || entry.kind == LinkCache::Kind::unreadable_link)
            return std::nullopt;
        // A copy, so that the pending components never point into the cache.
        texts.push_front(entry.target);
        const std::string& target = texts.front();
        current.resize(starts.back());
        starts.pop_back();
        if (target[0] == '/') {
            current.clear();
            starts.clear();
        }
        push_components(keep_valid(target), todo);
        if (current.size() + target.size() > PATH_MAX * 4)
            return std::nullopt;
    }
    return current.empty() ? std::string("/") : current;
}

namespace {

// True when the path lies in one of the fixed temporary locations or in `system` or
// `followed` (either may be empty).
bool lexically_temp(std::string_view path, std::string_view system, std::string_view followed)
{
    for (std::string_view location : kFixedTempLocations)
        if (path_starts_with(path, location))
            return true;
    return (!system.empty() && path_starts_with(path, system))
        || (!followed.empty() && path_starts_with(path, followed));
}

}  // namespace

bool is_temp_location(std::string_view path, const GuardContext& context, LinkCache* cache)
{
    const std::string system = system_temp_dir(context);
    if (context.target == RunTarget::remote)
        return lexically_temp(path, system, {});
    const std::optional<std::string> real = follow_links(path, cache);
    if (!real)
        return false;
    // The fixed locations are real folders wherever they exist; only the configured one
    // may itself be a link.
    std::optional<std::string> followed;
    if (!system.empty())
        followed = follow_links(system, cache);
    const std::string_view followed_view = followed && *followed != "/" ? std::string_view(*followed) : std::string_view();
    return lexically_temp(*real, system, followed_view);
}

bool is_secrets_location(std::string_view path, const GuardContext& context, std::uint64_t* steps, LinkCache* cache)
{
    if (is_secrets_path(path, steps))
        return true;
    if (context.target == RunTarget::remote)
        return false;
    const std::optional<std::string> real = follow_links(path, cache);
    return real && *real != path && is_secrets_path(*real, steps);
}

bool is_git_internals_location(std::string_view path, const GuardContext& context, std::uint64_t* steps,
                               LinkCache* cache)
{
    if (has_git_component(path, steps))
        return true;
    std::optional<std::string> real;
    if (context.target == RunTarget::local) {
        real = follow_links(path, cache);
        if (real && *real != path && has_git_component(*real, steps))
            return true;
    }
    return context.repository && context.repository->reaches(path, real, context.project_dir);
}

bool is_read_exempt(std::string_view path)
{
    const std::vector<std::string_view> components = path_component_views(path);
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string_view c = components[i];
        if (c == "node_modules" || c == "site-packages" || c == "dist-packages" || c == ".rustup")
            return true;
        if (i + 1 < components.size()) {
            const std::string_view next = components[i + 1];
            if ((c == ".cargo" && (next == "registry" || next == "git")) || (c == ".gradle" && next == "caches")
                || (c == ".m2" && next == "repository") || (c == "pkg" && next == "mod"))
                return true;
        }
    }
    for (std::string_view root :
         {"/usr/include", "/usr/local/include", "/opt/homebrew/include", "/usr/share/doc", "/Library/Developer"})
        if (path_starts_with(path, root))
            return true;
    return false;
}

}  // namespace kavra::guard
