/*
 * Decides what a path in a shell command means for the guard: whether a write to it needs consent,
 * whether it names secrets, and whether it is temporary scratch that may be deleted. A text is
 * first expanded with the variables the scan knows, then resolved to an absolute path, and the
 * location tests run on that path. The write checks share one verdict function, which callers turn
 * into a yes/no answer or a reason for the user. The scan is passed const, so its variables and
 * folder are only read here, while the work done is charged to its shared counter.
 */
#include "agent/guard/shell_paths.hpp"

#include <vector>

#include "agent/guard/glob_listing.hpp"
#include "agent/guard/paths.hpp"
#include "agent/guard/words.hpp"

namespace kavra::guard {

namespace {

// Spelled out as ASCII ranges, so the answer depends neither on the locale nor on the sign of
// char. Variable expansion and split_assignment both use it, so they agree on where a name ends.
bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Joins a relative text to an absolute folder and normalises it: "." dropped, ".." removing
// the last component but never the root.
std::string join_and_normalize(std::string_view base, std::string_view relative)
{
    // Both texts feed one list, so a ".." in the relative part can remove components of the base:
    // "/work/app" with "../lib/./x" gives "/work/lib/x". The views point into the arguments and
    // are copied into `out` before returning.
    std::vector<std::string_view> kept;
    const auto keep = [&](std::string_view piece) {
        if (piece == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!piece.empty() && piece != ".") {
            kept.push_back(piece);
        }
    };
    for_each_path_piece(base, keep);
    for_each_path_piece(relative, keep);
    std::string out;
    for (std::string_view piece : kept) {
        out += '/';
        out += piece;
    }
    return out.empty() ? std::string("/") : out;
}

// A leading "$(pwd)" or "`pwd`" stands for the current folder.
std::string replace_leading_pwd(std::string text, const ShellScan& scan)
{
    for (std::string_view form : {"$(pwd)", "`pwd`"}) {
        if (text.starts_with(form)) {
            // Before any `cd`, "." is used, which the run's resolver then places. After `cd
            // /work`, "$(pwd)/out" becomes "/work/out". Just the leading form is replaced, so
            // "$(pwd)/$(date)" still holds a substitution and write_verdict calls it outside.
            const std::string folder = scan.current_folder() ? *scan.current_folder() : std::string(".");
            return folder + text.substr(form.size());
        }
    }
    return text;
}

// `git` and `unattended` are given only to paths inside the project or a temporary location; any
// other path is `outside`, even when it leads into a git folder.
enum class WriteVerdict { harmless, outside, git, unattended };

// `unattended`, when given, receives the reason of a file that runs without the user.
WriteVerdict write_verdict(std::string_view text, const ShellScan& scan, std::string* unattended = nullptr)
{
    scan.counter().charge(text.size());
    std::string expanded = expand_path_vars(trim_white_space(text), scan);
    // Compared after expansion, so a variable that the script set to /dev/null counts too. These
    // names must be handled before the location tests, which judge a path by the folder it lies
    // in.
    if (expanded == "/dev/null" || expanded == "/dev/stdout" || expanded == "/dev/stderr" || expanded == "/dev/tty"
        || expanded == "-" || expanded.starts_with("/dev/fd/"))
        return WriteVerdict::harmless;
    expanded = replace_leading_pwd(std::move(expanded), scan);
    // What a substitution prints, which user's home `~name` is, and which files a brace
    // expansion names are not known here.
    if (expanded.find("$(") != std::string::npos || expanded.find('`') != std::string::npos)
        return WriteVerdict::outside;
    // "~" and "~/x" pass on to the run's resolver; "~name/x" stops here.
    if (expanded.size() > 1 && expanded[0] == '~' && expanded[1] != '/')
        return WriteVerdict::outside;
    if (has_brace_expansion(expanded))
        return WriteVerdict::outside;
    std::string base = expanded;
    // A "$" left after expansion marks a value that is not known. The verdict then rests on the
    // folder written before it: "build/$NAME.o" is judged as "build/", and "out$N" as ".". With
    // nothing before the "$" there is no folder to judge.
    const std::size_t dollar = expanded.find('$');
    if (dollar != std::string::npos) {
        if (dollar == 0)
            return WriteVerdict::outside;
        const std::size_t slash = expanded.rfind('/', dollar);
        base = slash == std::string::npos ? std::string(".") : expanded.substr(0, slash + 1);
    }
    // resolve_target expands its text again, which changes nothing here: `base` holds no "$" by
    // now.
    const std::string path = resolve_target(base, scan);
    std::uint64_t steps = 0;
    const bool inside = scan.context().is_inside(path);
    if (inside || is_temp_location(path, scan.context(), scan.links())) {
        const bool git = is_git_internals_location(path, scan.context(), &steps, scan.links());
        scan.counter().charge(steps);
        if (git)
            return WriteVerdict::git;
        // The context may come without this callback, and check_write_target passes no place for
        // the reason. In both cases such a file counts as harmless, which check_write_target
        // answers the same way, since it asks about `outside` alone.
        if (unattended != nullptr && scan.context().runs_unattended) {
            if (auto reason = scan.context().runs_unattended(path)) {
                *unattended = std::move(*reason);
                return WriteVerdict::unattended;
            }
        }
        return WriteVerdict::harmless;
    }
    return WriteVerdict::outside;
}

}  // namespace

std::optional<std::string> lookup_var(std::string_view name, const ShellScan& scan)
{
    // The script's own setting comes first, even for PWD, HOME or TMP. A variable whose value
    // became unknown gives nothing here and must not fall through to the defaults below, which
    // would bring back a value the script has replaced.
    if (scan.knows_variable(name)) {
        if (auto value = scan.variable(name))
            return std::string(*value);
        return std::nullopt;
    }
    if (name == "PWD")
        return scan.current_folder() ? *scan.current_folder() : std::string(".");
    if (name == "TMP" || name == "TMPDIR" || name == "TEMP") {
        const auto& environment = scan.context().shell_environment;
        if (const auto it = environment.find(name); it != environment.end())
            return it->second;
        return std::nullopt;
    }
    // The home folder stays symbolic: resolve_target sees the leading "~" and hands the text to
    // the run's resolver.
    if (name == "HOME")
        return std::string("~");
    return std::nullopt;
}

// Goes through the text once, copying plain characters and replacing variables. Inserted values
// are not scanned again, so a "$" inside a value stays in the result, where callers take it as
// something unknown.
std::string expand_path_vars(std::string_view text, const ShellScan& scan)
{
    WorkCounter& counter = scan.counter();
    counter.charge(text.size());
    std::string out;
    out.reserve(text.size());
    // Once a "${" has no "}" after it, no later one has either: remembering that keeps a
    // text full of unclosed "${" linear.
    bool no_more_closing = false;
    // Values made by expansion count as work, so repeated doubling (A=$A$A) cannot grow
    // without bound; past the limit the value is treated as unknown. Values set by the
    // script are looked at in place, never copied before that test.
    const auto append_value = [&](std::string_view name) {
        // Declared outside the branch because `value` may be a view into it and has to stay valid
        // until the text is appended.
        std::optional<std::string> special;
        std::optional<std::string_view> value;
        if (scan.knows_variable(name)) {
            value = scan.variable(name);
        } else {
            special = lookup_var(name, scan);
            if (special)
                value = *special;
        }
        if (!value || value->size() > counter.room())
            return false;
        counter.charge(value->size());
        out += *value;
        return true;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '$' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        if (text[i + 1] == '{') {
            const std::size_t close = no_more_closing ? std::string_view::npos : text.find('}', i + 2);
            if (close == std::string_view::npos) {
                no_more_closing = true;
                out += c;
                ++i;
                continue;
            }
            // The name ends at the first "}", and a default is copied without being expanded. With
            // A unknown, "${A:-${B}}" gives the default "${B", and the remaining "}" follows as
            // plain text, so the result is "${B}", still marked as unknown.
            const std::string_view inner = text.substr(i + 2, close - i - 2);
            std::string_view name = inner;
            std::optional<std::string_view> fallback;
            // ":-" is looked for before "-"; otherwise "${A:-x}" would be split into the name "A:"
            // and the default "x".
            if (const std::size_t colon = inner.find(":-"); colon != std::string_view::npos) {
                name = inner.substr(0, colon);
                fallback = inner.substr(colon + 2);
            } else if (const std::size_t dash = inner.find('-'); dash != std::string_view::npos) {
                name = inner.substr(0, dash);
                fallback = inner.substr(dash + 1);
            }
            if (!append_value(name)) {
                if (fallback)
                    out += *fallback;
                else
                    out.append(text.substr(i, close + 1 - i));
            }
            i = close + 1;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && is_name_char(text[end]))
            ++end;
        // No name follows, as in "$(" or "$?". Only the "$" is copied and the rest is read as
        // ordinary text, which leaves "$(pwd)" whole for write_verdict.
        if (end == i + 1) {
            out += c;
            ++i;
            continue;
        }
        const std::string_view name = text.substr(i + 1, end - i - 1);
        if (!append_value(name))
            out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string resolve_target(std::string_view text, const ShellScan& scan)
{
    const std::string expanded = expand_path_vars(trim_white_space(text), scan);
    scan.counter().charge(expanded.size());
    const std::string* folder = scan.current_folder();
    // The folder chosen by `cd` matters only for relative texts. Absolute and "~" forms, and
    // everything before the first `cd`, go to the run's resolver.
    if (folder == nullptr || expanded.starts_with("~") || expanded.starts_with("/"))
        return scan.context().resolve(expanded);
    // The run's resolver also trims and takes file:// forms; do the same before joining.
    std::string_view relative = trim_white_space(expanded);
    if (relative.starts_with("file://")) {
        relative.remove_prefix(7);
        if (relative.starts_with("/"))
            return scan.context().resolve(relative);
    }
    return join_and_normalize(*folder, relative);
}

bool check_write_target(std::string_view text, const ShellScan& scan)
{
    return write_verdict(text, scan) == WriteVerdict::outside;
}

// The messages quote the text as the command wrote it, not the resolved path. An `unattended`
// verdict passes on the context's own reason unchanged.
std::optional<std::string> write_target_reason(std::string_view text, const ShellScan& scan)
{
    std::string unattended;
    switch (write_verdict(text, scan, &unattended)) {
    case WriteVerdict::outside:
        return "запись за пределами папки проекта (" + std::string(text) + ")";
    case WriteVerdict::git:
        return "правка служебных файлов git (" + std::string(text) + ")";
    case WriteVerdict::unattended:
        return unattended;
    case WriteVerdict::harmless:
        break;
    }
    return std::nullopt;
}

// Git and unattended reasons count here as well, not just writes outside the project.
std::optional<std::string> first_outside_write(std::span<const std::string> texts, const ShellScan& scan)
{
    for (const std::string& text : texts)
        if (auto reason = write_target_reason(text, scan))
            return reason;
    return std::nullopt;
}

std::optional<std::string> output_target_reason(std::string_view text, const ShellScan& scan)
{
    // Asked before the write test, because a secrets file inside the project would otherwise pass
    // as harmless, and one outside would be reported only as an outside write.
    if (is_secrets_target(text, scan)) {
        std::string reason = "запись в файл с секретами (";
        reason += text;
        reason += ')';
        return reason;
    }
    return write_target_reason(text, scan);
}

bool is_secrets_target(std::string_view text, const ShellScan& scan)
{
    const std::string path = resolve_target(text, scan);
    std::uint64_t steps = 0;
    bool secret = is_secrets_location(path, scan.context(), &steps, scan.links());
    if (!secret && find_any(path, "*?[") != std::string::npos) {
        // A pattern: its literal parts name a secret (above, or a folder it writes whose name
        // holds a secret word, as in secrets/*), or what it matches now holds one.
        const std::string written = expand_path_vars(trim_white_space(text), scan);
        for (std::string_view component : path_component_views(written))
            if (find_any(component, "*?[") == std::string_view::npos && has_secret_word(component))
                secret = true;
        if (!secret && scan.listings() != nullptr)
            secret = glob_names_secrets_file(path, scan.context(), *scan.listings(), scan.links(), &steps);
    }
    scan.counter().charge(steps + path.size());
    return secret;
}

bool is_temp_scratch(std::string_view text, const ShellScan& scan)
{
    const std::string expanded = expand_path_vars(text, scan);
    // The target must be fully known before it can count as scratch, so one unresolved variable,
    // substitution or brace expansion is enough to refuse.
    if (expanded.find('$') != std::string::npos || expanded.find('`') != std::string::npos
        || has_brace_expansion(expanded))
        return false;
    const std::string resolved = resolve_target(text, scan);
    // The project itself may lie under a temporary folder; its files are never scratch.
    if (scan.context().is_inside(resolved))
        return false;
    std::string path = resolved;
    if (scan.context().target == RunTarget::local) {
        // Deleting through a link out of the temporary folder is not harmless.
        const std::optional<std::string> real = follow_links(resolved, scan.links());
        if (!real)
            return false;
        // From here on the real path is compared. On a remote target the links are not followed
        // here, and the resolved path is compared as it stands.
        path = *real;
    }
    const std::vector<std::string_view> components = path_component_views(path);
    std::vector<std::string> folders = {"/tmp", "/private/tmp", "/var/tmp"};
    // An empty answer is left out: a prefix without components would match a path in any folder.
    if (std::string system = system_temp_dir(scan.context()); !system.empty())
        folders.push_back(std::move(system));
    for (const std::string& folder : folders) {
        const std::vector<std::string_view> prefix = path_component_views(folder);
        // The temporary folder itself does not count, only something below it. Whole components
        // are compared, so "/tmpfiles/x" does not match "/tmp".
        if (components.size() <= prefix.size())
            continue;
        bool below = true;
        for (std::size_t i = 0; i < prefix.size() && below; ++i)
            below = components[i] == prefix[i];
        if (below && find_any(components[prefix.size()], "*?[") == std::string_view::npos)
            return true;
    }
    return false;
}

std::optional<Assignment> split_assignment(std::string_view word)
{
    // Split at the first "=", so "A=b=c" gives the value "b=c". A word starting with "=" has no
    // name and is refused.
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return std::nullopt;
    std::string_view name = word.substr(0, equals);
    bool element = false;
    if (name.ends_with(']')) {
        const std::size_t open = name.find('[');
        if (open == std::string_view::npos || open == 0)
            return std::nullopt;
        // The index is dropped and only `element` records it: "list[2]=v" gives name "list", value
        // "v" and `element` true. The name cannot be empty here, so reading its first character
        // below is valid.
        name = name.substr(0, open);
        element = true;
    }
    if (name[0] >= '0' && name[0] <= '9')
        return std::nullopt;
    for (char c : name)
        if (!is_name_char(c))
            return std::nullopt;
    return Assignment{std::string(name), std::string(word.substr(equals + 1)), element};
}

bool has_brace_expansion(std::string_view text)
{
    // One pass with a stack of open braces, each remembering whether a "," or ".." stood
    // directly inside it; "${…}" never counts.
    struct Open {
        bool variable;
        bool separator;
    };
    std::vector<Open> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            // A "${" is pushed as well, so that its "}" closes it and not an outer brace, and a
            // comma inside it marks only the variable. In "{${A:-b,c}}" the outer brace therefore
            // has no separator, and the answer is false.
            open.push_back({i > 0 && text[i - 1] == '$', false});
        } else if (c == '}') {
            if (open.empty())
                continue;
            const Open top = open.back();
            open.pop_back();
            // Both braces and a separator are required: "{a}" and the unclosed "{a,b" give false,
            // while "{x{a,b}" gives true through its inner pair.
            if (!top.variable && top.separator)
                return true;
        } else if (!open.empty() && (c == ',' || (c == '.' && i + 1 < text.size() && text[i + 1] == '.'))) {
            open.back().separator = true;
        }
    }
    return false;
}

}  // namespace kavra::guard
