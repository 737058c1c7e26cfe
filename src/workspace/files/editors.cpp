/*
 * Finds which editors from a fixed table are present on this machine, and builds the URLs that
 * open a remote folder in an editor. A table row passes through the candidate lookup to become an
 * `Editor`, which the JSON writer reduces to id and name. The URL builder works apart from that:
 * it goes by the editor id and does not check that the editor is installed.
 */
#include "workspace/files/editors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/home_dir.hpp"
#include "core/program_lookup.hpp"
#include "workspace/remote/remote_target.hpp"

namespace kavra::workspace::files {

namespace fs = std::filesystem;

namespace {

struct EditorRow {
    std::string_view id;
    std::string_view name;
    // A name without "/" is looked up on PATH; "~/" is the home folder.
    std::vector<std::string_view> candidates;
};

const std::vector<EditorRow>& editor_rows()
{
    // Built on the first call and shared afterwards. Row order is the order of the answer, and
    // within a row an earlier candidate wins.
    static const std::vector<EditorRow> rows = {
        {"vscode", "VS Code", {"code", "/usr/share/code/code", "/snap/bin/code"}},
        {"cursor", "Cursor", {"cursor", "~/.local/bin/cursor"}},
        {"windsurf", "Windsurf", {"windsurf"}},
        {"zed", "Zed", {"zed", "zeditor", "~/.local/bin/zed"}},
        {"sublime", "Sublime Text", {"subl", "/opt/sublime_text/sublime_text"}},
        {"notepadpp", "Notepad++", {"/snap/bin/notepad-plus-plus"}},
    };
    return rows;
}

bool is_program(const fs::path& path)
{
    struct stat st {};
    // `stat` follows links, so a link to a program counts. Folders are ruled out separately
    // because X_OK also succeeds on a folder that may be entered.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_candidate(std::string_view candidate)
{
    if (candidate.starts_with("~/")) {
        // Both characters of "~/" are dropped: a rest beginning with "/" would be absolute and
        // replace the home folder when joined.
        fs::path path = user_home_dir() / std::string(candidate.substr(2));
        return is_program(path) ? std::optional(path) : std::nullopt;
    }
    if (candidate.front() == '/')
        return is_program(fs::path(std::string(candidate))) ? std::optional(fs::path(std::string(candidate)))
                                                             : std::nullopt;
    return find_program_on_path(candidate);
}

}  // namespace

std::vector<Editor> installed_editors()
{
    std::vector<Editor> found;
    for (const auto& row : editor_rows())
        for (std::string_view candidate : row.candidates)
            if (auto program = find_candidate(candidate)) {
                found.push_back(Editor{std::string(row.id), std::string(row.name), *program});
                // Leaves the candidate loop only, so an editor is listed once and the next row is
                // still tried.
                break;
            }
    return found;
}

OrderedJson editors_json(const std::vector<Editor>& editors)
{
    OrderedJson list = OrderedJson::array();
    for (const auto& editor : editors) {
        OrderedJson json = OrderedJson::object();
        json["id"] = editor.id;
        json["name"] = editor.name;
        list.push_back(std::move(json));
    }
    return list;
}

Result<std::string> remote_editor_url(std::string_view editor, std::string_view path_uri)
{
    auto remote = parse_remote_uri(path_uri);
    if (!remote)
        return Error("не удалённый путь");
    const bool reaches_remote = editor == "vscode" || editor == "cursor" || editor == "windsurf";
    switch (remote->target.kind) {
    case RemoteKind::docker:
        return Error("контейнер Docker откройте в VS Code командой «Dev Containers: Attach to Running Container»");
    case RemoteKind::wsl:
        if (!reaches_remote)
            return Error("папку в WSL открывают VS Code, Cursor и Windsurf (с Remote-WSL); остальные — нет");
        return std::string(editor) + "://vscode-remote/wsl+" + remote->target.name + remote->path;
    case RemoteKind::ssh:
        break;
    }
    if (!reaches_remote)
        return Error("папку на сервере открывают VS Code, Cursor и Windsurf (с Remote-SSH); остальные — нет");
    std::string authority = remote->target.user ? *remote->target.user + "@" + remote->target.name : remote->target.name;
    return std::string(editor) + "://vscode-remote/ssh-remote+" + authority + remote->path;
}

}  // namespace kavra::workspace::files
