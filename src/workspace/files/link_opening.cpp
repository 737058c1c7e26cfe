/*
 * Turns a clicked link into an action: shown in the pane, opened by the default program or
 * revealed in the file manager. open_link drives the steps. A remote project goes to
 * open_remote_link, which works on text alone; otherwise resolve_local yields a path and perhaps a
 * line, apply_line_suffix retries a missing path, choose_link_action inspects the file, and a
 * handler runs for opened or revealed. The NUL check must come before the first system call on the
 * path. may_be_program is a separate, stricter test that open_link does not use.
 */
#include "workspace/files/link_opening.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/decimal.hpp"
#include "core/home_dir.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/url_encoding.hpp"
#include "docs/doc_kind.hpp"
#include "workspace/files/file_view.hpp"
#include "workspace/files/files_text.hpp"
#include "workspace/files/regular_file.hpp"
#include "workspace/remote/remote_target.hpp"

namespace kavra::workspace::files {

namespace fs = std::filesystem;

std::optional<std::uint32_t> parse_line_anchor(std::string_view text)
{
    while (!text.empty() && (text.front() == 'L' || text.front() == 'l'))
        text.remove_prefix(1);
    text = text.substr(0, text.find_first_of("-:"));
    auto line = parse_unsigned<std::uint32_t>(text);
    if (!line || *line == 0)
        return std::nullopt;
    return line;
}

OrderedJson link_action_json(const LinkAction& action)
{
    OrderedJson json = OrderedJson::object();
    json["path"] = action.path;
    json["line"] = action.line ? OrderedJson(*action.line) : OrderedJson(nullptr);
    json["action"] = action.action;
    return json;
}

// Works byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. ?, #
// and % are escaped too, as they would change how the URI is read. In a relative path the first
// part would be read as a host.
std::string file_uri(const fs::path& path)
{
    static constexpr std::string_view kept = "-._~/!$&'()*+,;=:@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (char c : path.string()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
                           || kept.find(c) != std::string_view::npos;
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xF];
        }
    }
    return uri;
}

namespace {

constexpr std::string_view no_project_text = "у этого чата нет папки проекта — не знаю, от какой папки этот путь";
constexpr std::string_view refused_link_text = "эту ссылку приложение не открывает";
// A link's path is checked after its percent-decoding: "a.txt%00.png" would otherwise reach the
// system as "a.txt".
constexpr std::string_view nul_link_text = "в пути ссылки не может быть нулевого символа";

// Compared with the lowered start of the link. resolve_local lowers 16 characters, which must stay
// at least as long as the longest entry here, javascript: with 11.
constexpr std::array<std::string_view, 9> refused_schemes = {"http:",       "https:", "mailto:", "tel:",  "javascript:",
                                                             "data:",       "kavra:", "ssh:",    "docker:"};

// Lower case and without the dot, to match has_revealed_extension. The array size must equal the
// number of names: a spare slot would be an empty string and match files that have no extension.
constexpr std::array<std::string_view, 55> revealed_extensions = {
    "exe",  "msi",  "msix",    "appx",  "bat",     "cmd",  "com",         "scr",      "pif",    "cpl", "ps1",
    "psm1", "vbs",  "vbe",     "js",    "jse",     "wsf",  "wsh",         "hta",      "lnk",    "url", "reg",
    "inf",  "jar",  "sh",      "bash",  "zsh",     "fish", "csh",         "command",  "tool",   "app", "pkg",
    "mpkg", "dmg",  "scpt",    "applescript", "workflow", "action", "run", "bin", "appimage", "desktop", "deb",
    "rpm",  "apk",  "py",      "pyw",   "rb",      "pl",   "php",         "dll",      "so",     "dylib", "sys",
};

bool has_revealed_extension(const fs::path& path)
{
    std::string extension = text::ascii_lower(extension_of(path.filename().string()));
    return std::find(revealed_extensions.begin(), revealed_extensions.end(), extension) != revealed_extensions.end();
}

bool path_exists(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct ResolvedLink {
    std::optional<fs::path> path;  // none: unresolved
    std::optional<std::uint32_t> line;
};

ResolvedLink resolve_local(std::string_view href, const std::optional<std::string>& cwd)
{
    std::string_view link = text::trim(href);
    while (link.starts_with('<'))
        link.remove_prefix(1);
    while (link.ends_with('>'))
        link.remove_suffix(1);
    link = text::trim(link);
    if (link.empty() || link.front() == '#')
        return {};
    std::string lower = text::ascii_lower(link.substr(0, 16));
    for (std::string_view scheme : refused_schemes)
        if (lower.starts_with(scheme))
            return {};

    ResolvedLink resolved;
    if (text::ascii_lower(link.substr(0, 5)) == "file:") {
        auto url = Url::parse(link);
        if (!url || url->scheme() != "file" || url->has_opaque_path())
            return {};
        std::string host = url->hostname();
        if (!host.empty() && host != "localhost")
            return {};
        if (url->fragment())
            resolved.line = parse_line_anchor(*url->fragment());
        std::string path = percent_decode(url->pathname());
        if (path.empty() || path.front() != '/')
            return {};
        resolved.path = fs::path(path);
        return resolved;
    }

    if (auto hash = link.find('#'); hash != std::string_view::npos) {
        resolved.line = parse_line_anchor(link.substr(hash + 1));
        link = link.substr(0, hash);
    }
    std::string decoded = to_well_formed_utf8(percent_decode(link));
    std::string_view rest = decoded;
    if (rest.starts_with("~/")) {
        resolved.path = user_home_dir() / std::string(rest.substr(2));
    } else if (rest.starts_with('/')) {
        resolved.path = fs::path(decoded);
    } else {
        if (!cwd)
            return {};
        if (rest.starts_with("./"))
            rest.remove_prefix(2);
        resolved.path = fs::path(*cwd) / std::string(rest);
    }
    return resolved;
}

// "path:line" and "path:line:column" of a path that does not exist as written.
void apply_line_suffix(ResolvedLink& link)
{
    std::string text = to_well_formed_utf8(link.path->string());
    auto last = text.rfind(':');
    if (last == std::string::npos)
        return;
    auto last_number = parse_unsigned<std::uint32_t>(std::string_view(text).substr(last + 1));
    if (!last_number || *last_number == 0)
        return;
    std::string_view before = std::string_view(text).substr(0, last);
    std::string_view candidate = before;
    std::uint32_t line = *last_number;
    // For a.cpp:12:5 the last number is the column: the earlier one, 12, becomes the line and
    // a.cpp the candidate. With a.cpp:12 there is no earlier colon and 12 is the line.
    if (auto earlier = before.rfind(':'); earlier != std::string_view::npos) {
        if (auto earlier_number = parse_unsigned<std::uint32_t>(before.substr(earlier + 1))) {
            candidate = before.substr(0, earlier);
            line = std::max<std::uint32_t>(*earlier_number, 1);
        }
    }
    fs::path candidate_path{std::string(candidate)};
    // The link changes only if the shortened path exists; otherwise the caller's error names the
    // path with its suffix.
    if (!path_exists(candidate_path))
        return;
    link.path = candidate_path;
    if (!link.line)
        link.line = line;
}

// The server is not contacted: a relative link is joined to the project URI and given to the pane,
// without a line. Links that are empty, absolute, start with ~ or hold :// are turned down.
Result<LinkAction> open_remote_link(std::string_view href, std::string_view cwd)
{
    std::string_view link = text::trim(href);
    link = link.substr(0, link.find('#'));
    std::string decoded = to_well_formed_utf8(percent_decode(link));
    if (text::holds_nul(decoded))
        return Error(ErrorCode::invalid_argument, std::string(nul_link_text));
    if (decoded.empty() || decoded.find("://") != std::string::npos || decoded.front() == '/' || decoded.front() == '~')
        return Error("файл на сервере — откройте его в панели «Файлы» или в терминале проекта");
    std::string_view rest = decoded;
    if (rest.starts_with("./") && rest.size() > 2)
        rest.remove_prefix(2);
    return LinkAction{std::string(text::without_trailing_slashes(cwd)) + "/" + std::string(rest), std::nullopt, "pane"};
}

}  // namespace

// Goes from what the name settles to what the content settles, and falls back to revealed when the
// file cannot be examined. The 8,192-byte head may cut a UTF-8 character in two; shown_text
// accepts up to 163 replacements in a full head, so the cut alone does not make text count as
// binary.
std::string choose_link_action(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "revealed";
    const bool listed = has_revealed_extension(path);
    // A listed folder such as Name.app is a program bundle on macOS, which opening would start.
    if (S_ISDIR(st.st_mode))
        return listed ? "revealed" : "opened";
    const std::string name = path.filename().string();
    if (image_mime(name) || text::equals_ascii_nocase(extension_of(name), "pdf"))
        return "pane";
    // Opened without reading: a link must not hand a FIFO or device to a program.
    auto head = read_regular_head(path, 8192);
    if (!head || !head->regular)
        return "revealed";
    if (docs::doc_kind(path))
        return "opened";
    // A compiled program never reaches the default program, which may start it.
    if (head->bytes.starts_with("\x7f" "ELF"))
        return "revealed";
    // The panel only shows text, so a script is as safe there as any other text file. The
    // execute bit says nothing here: on FAT and NTFS mounts every file carries it.
    if (head->size <= text_limit_bytes && shown_text(head->bytes))
        return "pane";
    // What the panel cannot show goes to the default program unless it may be a program: a
    // listed extension, a "#!" line, or the execute bit on a file that is not text.
    const bool runnable = listed || head->bytes.starts_with("#!") || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return runnable ? "revealed" : "opened";
}

// Answers true when in doubt: a path that is missing, unreadable or not regular counts as a
// program. Unlike choose_link_action, it lets the extension and execute bit decide before the
// content, so a readable script with either also gives true.
bool may_be_program(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (has_revealed_extension(path) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        return true;
    auto head = read_regular_head(path, 8192);
    return !head || !head->regular || head->bytes.starts_with("\x7f" "ELF") || head->bytes.starts_with("#!");
}

Result<LinkAction> open_link(std::string_view href, const std::optional<std::string>& cwd, const LinkHandlers& handlers)
{
    std::optional<std::string> project;
    // A blank folder counts as no project, which also picks the error text below.
    if (cwd && !text::is_blank(*cwd))
        project = *cwd;
    if (project && parse_remote_uri(*project))
        return open_remote_link(href, *project);

    ResolvedLink link = resolve_local(href, project);
    if (!link.path)
        return Error(std::string(project ? refused_link_text : no_project_text));
    // The system calls below take a C string and would stop at the first NUL.
    if (text::holds_nul(link.path->native()))
        return Error(ErrorCode::invalid_argument, std::string(nul_link_text));
    // The suffix is tried only after the literal path fails, so an existing file named a:12 is
    // still found.
    if (!path_exists(*link.path))
        apply_line_suffix(link);
    const std::string display = to_well_formed_utf8(link.path->string());
    if (!path_exists(*link.path))
        return Error("файла нет: " + display);

    LinkAction action{display, link.line, choose_link_action(*link.path)};
    // The absolute form is for the handlers, since file_uri needs a full path; the returned action
    // keeps the path as resolved.
    std::error_code ec;
    fs::path absolute = fs::absolute(*link.path, ec);
    if (ec)
        absolute = *link.path;
    if (action.action == "opened") {
        if (auto opened = handlers.open_uri(file_uri(absolute)); !opened)
            return std::move(opened).error();
    } else if (action.action == "revealed") {
        if (auto shown = handlers.reveal(absolute.string()); !shown)
            return std::move(shown).error();
    }
    return action;
}

}  // namespace kavra::workspace::files
