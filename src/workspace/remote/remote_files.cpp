#include "workspace/remote/remote_files.hpp"

#include <chrono>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "workspace/remote/remote_errors.hpp"
#include "workspace/remote/shell_quote.hpp"

namespace kavra::workspace {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    for (;;) {
        auto nl = text.find('\n', pos);
        lines.push_back(text::trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return lines;
}

// An unsigned decimal with one optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view token)
{
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    if (token.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string_view> split_blank(std::string_view text)
{
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size()) {
            auto ch = text::decode_at(text, pos);
            if (!text::is_white_space(ch.value) || !ch.valid)
                break;
            pos += ch.length;
        }
        std::size_t start = pos;
        while (pos < text.size()) {
            auto ch = text::decode_at(text, pos);
            if (ch.valid && text::is_white_space(ch.value))
                break;
            pos += ch.length;
        }
        if (pos > start)
            tokens.push_back(text.substr(start, pos - start));
    }
    return tokens;
}

std::string path_text(const fs::path& path)
{
    return text::to_valid_utf8(path.string());
}

}  // namespace

FileResult<FileStat> parse_remote_stat(const RemoteOutput& output)
{
    auto out = text::to_valid_utf8(output.stdout_bytes);
    auto lines = split_lines(out);
    auto first = lines.empty() ? std::string_view() : lines[0];
    if (first == "d")
        return FileStat{0, std::nullopt, true};
    if (first == "n")
        return FileError{FileErrorKind::not_found, {}};
    if (first == "f") {
        std::vector<std::uint64_t> numbers;
        if (lines.size() > 1)
            for (auto token : split_blank(lines[1]))
                if (auto n = parse_u64(token))
                    numbers.push_back(*n);
        FileStat stat;
        // Times past what the clock type holds count as unknown.
        constexpr std::uint64_t max_seconds = 9'000'000'000ULL;
        if (!numbers.empty() && numbers[0] <= max_seconds)
            stat.modified = FileStamp(std::chrono::seconds(static_cast<std::int64_t>(numbers[0])));
        if (numbers.size() > 1)
            stat.size = numbers[1];
        return stat;
    }
    return FileError{FileErrorKind::other, "сервер ответил непонятно: " + shorten_text(out + output.stderr_text, 200)};
}

RemoteFiles::RemoteFiles(std::shared_ptr<RemoteRunner> runner, RemoteTarget target, std::string folder,
                         std::string home, std::chrono::milliseconds limit)
    : runner_(std::move(runner))
    , target_(std::move(target))
    , folder_(std::move(folder))
    , home_(std::move(home))
    , root_(folder_)
    , limit_(limit)
{
}

fs::path RemoteFiles::resolve(std::string_view text) const
{
    return expand_remote_path(folder_, home_, text);
}

bool RemoteFiles::is_inside(const fs::path& path) const
{
    return is_within_remote_root(folder_, path.string());
}

std::string remote_placement_command(const std::string& project, const std::vector<std::string>& paths)
{
    std::string command = "set -- " + sh_quote(project);
    for (const std::string& path : paths)
        command += " " + sh_quote(path);
    // `place` sets r to where a path really leads. GNU realpath -m follows every link, the
    // last one and dangling ones too, through parts that do not exist yet. Elsewhere the
    // nearest existing folder is made physical with `cd -P` and the missing rest appended; a
    // link in that rest (to a file, or dangling) cannot be followed without realpath, so that
    // path is not placed at all.
    //
    // The git folder is found as git finds it: the nearest ".git" at or above the project, a
    // folder or a file whose first line is "gitdir: <path>" (relative to the file's folder);
    // a worktree's git folder names its common folder in "commondir" (relative to it). Only
    // regular files are read, so a FIFO planted as ".git" cannot hold the command.
    //
    // A file with more than one link is looked for by inode under those folders (on their
    // device; folders named "objects" are skipped: content-addressed data, nothing there is
    // run or read as a setting, and the bulk of a repository).
    command += "\n"
        "cr=$(printf '\\r')\n"
        "place() {\n"
        "  r=\n"
        "  if r=$(realpath -m -- \"$1\" 2>/dev/null) && [ -n \"$r\" ]; then return 0; fi\n"
        "  d=$1; t=\n"
        "  case $d in /*) ;; *) return 1 ;; esac\n"
        "  while [ ! -d \"$d\" ]; do\n"
        "    [ ! -L \"$d\" ] || return 1\n"
        "    t=/${d##*/}$t; d=${d%/*}; [ -n \"$d\" ] || d=/\n"
        "  done\n"
        "  b=$(cd -P -- \"$d\" && pwd -P) || return 1\n"
        "  [ \"$b\" != / ] || b=\n"
        "  r=$b$t; [ -n \"$r\" ] || r=/\n"
        "}\n"
        "line() {\n"
        "  l=; [ -f \"$1\" ] || return 1\n"
        "  IFS= read -r l <\"$1\"; l=${l%\"$cr\"}; [ -n \"$l\" ]\n"
        "}\n"
        "links() { i=$1; k=$3; case $2 in -*) return 0 ;; esac; return 1; }\n"
        "g=; c=\n"
        "if place \"$1\"; then\n"
        "  printf 'r%s\\0' \"$r\"\n"
        "  d=$r\n"
        "  while :; do\n"
        "    e=${d%/}/.git\n"
        "    if [ -d \"$e\" ]; then g=$e; break; fi\n"
        "    if [ -f \"$e\" ]; then\n"
        "      if line \"$e\" 2>/dev/null; then\n"
        "        case $l in 'gitdir: '?*) l=${l#gitdir: }; case $l in /*) g=$l ;; *) g=${d%/}/$l ;; esac ;; esac\n"
        "      fi\n"
        "      break\n"
        "    fi\n"
        "    [ \"$d\" != / ] || break\n"
        "    d=${d%/*}; [ -n \"$d\" ] || d=/\n"
        "  done\n"
        "  if [ -n \"$g\" ] && g=$(cd -P -- \"$g\" 2>/dev/null && pwd -P); then\n"
        "    if line \"$g/commondir\" 2>/dev/null; then\n"
        "      case $l in /*) c=$l ;; *) c=$g/$l ;; esac\n"
        "      c=$(cd -P -- \"$c\" 2>/dev/null && pwd -P) || c=\n"
        "      [ \"$c\" != \"$g\" ] || c=\n"
        "    fi\n"
        "  else g=; fi\n"
        "else printf '?\\0'; fi\n"
        "printf 'g%s\\0c%s\\0' \"$g\" \"$c\"\n"
        "shift\n"
        "for p do\n"
        "  if ! place \"$p\"; then printf '?\\0'; continue; fi\n"
        "  printf 'r%s\\0' \"$r\"\n"
        "  [ -n \"$g\" ] && [ -f \"$r\" ] && n=$(ls -ldi -- \"$r\" 2>/dev/null) || continue\n"
        "  set -f; links $n; s=$?; set +f\n"
        "  [ \"$s\" = 0 ] && [ \"$k\" -gt 1 ] 2>/dev/null || continue\n"
        "  f=$(find \"$g\" ${c:+\"$c\"} -xdev -name objects -prune -o -type f -inum \"$i\" -print 2>/dev/null | head -n 1)\n"
        "  [ -z \"$f\" ] || printf 'h\\0'\n"
        "done\n";
    return command;
}

namespace {

// One placed path of the answer: "r/…" or "?".
std::optional<std::optional<std::string>> placed_path(std::string_view entry)
{
    if (entry == "?")
        return std::optional<std::string>();
    if (entry.size() > 1 && entry.starts_with("r/"))
        return std::optional<std::string>(normalize_posix_path(entry.substr(1)));
    return std::nullopt;
}

// A folder entry of the answer: the letter alone (none) or the letter and an absolute path.
std::optional<std::string> placed_folder(std::string_view entry, char letter)
{
    if (entry.empty() || entry.front() != letter)
        return std::nullopt;
    entry.remove_prefix(1);
    if (entry.empty())
        return std::string();
    if (entry.front() != '/')
        return std::nullopt;
    return normalize_posix_path(entry);
}

}  // namespace

std::optional<RemotePlacement> parse_remote_placement(std::string_view answer, std::size_t count)
{
    std::vector<std::string_view> entries;
    while (!answer.empty()) {
        const auto end = answer.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        entries.push_back(answer.substr(0, end));
        answer.remove_prefix(end + 1);
    }
    if (entries.size() < 3)
        return std::nullopt;
    RemotePlacement placement;
    auto project = placed_path(entries[0]);
    auto git_dir = placed_folder(entries[1], 'g');
    auto common_dir = placed_folder(entries[2], 'c');
    if (!project || !git_dir || !common_dir)
        return std::nullopt;
    placement.project = std::move(*project);
    placement.git_dir = std::move(*git_dir);
    placement.common_dir = std::move(*common_dir);
    for (std::size_t i = 3; i < entries.size(); ++i) {
        if (entries[i] == "h") {
            if (placement.paths.empty() || !placement.paths.back().real || placement.paths.back().shares_git_file)
                return std::nullopt;
            placement.paths.back().shares_git_file = true;
            continue;
        }
        auto path = placed_path(entries[i]);
        if (!path)
            return std::nullopt;
        placement.paths.push_back(RemotePlacement::Path{std::move(*path), false});
    }
    if (placement.paths.size() != count)
        return std::nullopt;
    return placement;
}

asio::awaitable<Placement> RemoteFiles::place(std::vector<fs::path> paths) const
{
    Placement placement;
    placement.paths.resize(paths.size());
    if (paths.empty())
        co_return placement;
    std::vector<std::string> texts;
    for (const fs::path& path : paths)
        texts.push_back(path_text(path));
    auto call = runner_->run_remote(target_, remote_placement_command(folder_, texts), std::nullopt, limit_);
    auto output = co_await std::move(call);
    if (!output || output->status != 0)
        co_return placement;
    auto answer = parse_remote_placement(output->stdout_bytes, texts.size());
    if (!answer || !answer->project)
        co_return placement;
    const std::string& real_root = *answer->project;
    // Both tests, as the local table does: the path as written lies under the project folder,
    // and so does the file it really reaches.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        RemotePlacement::Path& reached = answer->paths[i];
        PlacedFile& placed = placement.paths[i];
        placed.inside = is_within_remote_root(folder_, texts[i]) && reached.real
                        && is_within_remote_root(real_root, *reached.real);
        placed.real = std::move(reached.real);
        placed.shares_git_file = reached.shares_git_file;
    }
    placement.git_dir = std::move(answer->git_dir);
    placement.common_dir = std::move(answer->common_dir);
    co_return placement;
}

asio::awaitable<FileResult<FileStat>> RemoteFiles::stat(fs::path path) const
{
    std::string command = "p=" + sh_quote(path_text(path))
                          + "; if [ -d \"$p\" ]; then echo d; elif [ -e \"$p\" ]; then echo f; (stat -c '%Y %s' -- \"$p\" "
                            "|| stat -f '%m %z' -- \"$p\") 2>/dev/null; else echo n; fi";
    auto call = runner_->run_remote(target_, std::move(command), std::nullopt, limit_);
    auto output = co_await std::move(call);
    if (!output)
        co_return FileError{FileErrorKind::other, output.error().message};
    co_return parse_remote_stat(*output);
}

asio::awaitable<FileResult<std::string>> RemoteFiles::read(fs::path path) const
{
    std::string command = "cat -- " + sh_quote(path_text(path));
    auto call = runner_->run_remote(target_, std::move(command), std::nullopt, limit_);
    auto output = co_await std::move(call);
    if (!output)
        co_return FileError{FileErrorKind::other, output.error().message};
    if (output->status == 0)
        co_return std::move(output->stdout_bytes);
    auto lower = text::to_lower(output->stderr_text);
    if (lower.find("no such file") != std::string::npos)
        co_return FileError{FileErrorKind::not_found, {}};
    if (lower.find("is a directory") != std::string::npos)
        co_return FileError{FileErrorKind::is_directory, {}};
    co_return FileError{FileErrorKind::other, shorten_text(output->stderr_text, 200)};
}

std::string remote_write_command(std::string_view path, std::string_view folder, std::size_t size_bytes)
{
    // The temporary name is kept in `t` only once the file is ours, so the exit trap never
    // removes a file another writer made. A hang-up (the connection dropped) or another fatal
    // signal exits through the trap. Where mktemp is missing, `set -C` makes the `$$` name
    // exclusive.
    // A failed write tells its staging name last on stderr, after a line of its own that begins
    // with the staging mark, so the error can name the target wherever a tool named that file.
    std::string command = "p=" + sh_quote(path) + "; d=" + sh_quote(folder) + "; s=; t=; i=\n"
        "trap 'c=$?; rm -f -- \"$t\"; [ \"$c\" = 0 ] || [ -z \"$s\" ] || printf \"\\n%s%s\\n\" "
        + std::string(remote_staging_mark) + " \"$s\" >&2; exit \"$c\"' EXIT; trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 141' PIPE; "
        "trap 'exit 143' TERM\n"
        "mkdir -p -- \"$d\" || exit 1\n"
        "if s=$(mktemp \"$d/.kavra-XXXXXX\" 2>/dev/null); then t=$s; "
        "else s=\"$d/.kavra-$$\"; if e=$( (set -C; : > \"$s\") 2>&1 ); then t=$s\n"
        // A folder that takes no new file (not ours to write into) still lets a file there that
        // we may write be rewritten in place: the bytes are staged in the temporary folder.
        "elif [ -f \"$p\" ] && [ -w \"$p\" ]; then i=1; if s=$(mktemp 2>/dev/null); then t=$s; "
        "else s=\"${TMPDIR:-/tmp}/.kavra-$$\"; (set -C; : > \"$s\") || exit 1; t=$s; fi\n"
        "else printf '%s\\n' \"$e\" >&2; exit 1; fi; fi\n"
        "cat > \"$t\" || exit 1\n"
        // A dropped connection ends cat early without an error: the size tells.
        "c=$(wc -c < \"$t\") || exit 1\n"
        "[ $c -eq " + std::to_string(size_bytes) + " ] 2>/dev/null || { rm -f -- \"$t\"; t=; "
        "echo 'данные пришли не полностью' >&2; exit 1; }\n"
        // A move keeps readers of the old file whole, but it would cut a symlink or a hard
        // link off its target and hand the file to us: those, and files whose mode or owner
        // cannot be told, are written in place from the staged copy.
        "if [ -n \"$i\" ] || [ -L \"$p\" ] || { [ -e \"$p\" ] && [ ! -f \"$p\" ]; }; then cat -- \"$t\" > \"$p\" || exit 1\n"
        "elif [ -f \"$p\" ]; then\n"
        "  n=$(stat -c %h -- \"$p\" 2>/dev/null || stat -f %l -- \"$p\" 2>/dev/null)\n"
        "  m=$(stat -c %a -- \"$p\" 2>/dev/null || stat -f %Lp -- \"$p\" 2>/dev/null)\n"
        "  if [ \"$n\" = 1 ] && [ -n \"$m\" ] && [ -O \"$p\" ] && chmod \"$m\" \"$t\" 2>/dev/null; then "
        "mv -f -- \"$t\" \"$p\" || exit 1; t=\n"
        "  else cat -- \"$t\" > \"$p\" || exit 1; fi\n"
        // A new file gets what a plain `cat >` would have made, not mktemp's 0600: "=rw"
        // without a who-letter is filtered by the umask.
        "else chmod =rw \"$t\" && mv -f -- \"$t\" \"$p\" || exit 1; t=\n"
        "fi\n";
    return command;
}

asio::awaitable<Result<void>> RemoteFiles::write(fs::path path, std::string bytes) const
{
    auto text = path_text(path);
    auto normalised = normalize_posix_path(text);
    auto slash = normalised.rfind('/');
    std::string folder = slash == 0 ? std::string("/") : normalised.substr(0, slash);
    std::string command = remote_write_command(text, folder, bytes.size());
    auto call = runner_->run_remote(target_, std::move(command), std::move(bytes), limit_);
    auto output = co_await std::move(call);
    if (!output)
        co_return Error(output.error().message);
    if (output->status != 0)
        co_return Error(ErrorCode::io, "не удалось записать " + text + " на сервере: "
                                           + shorten_text(clean_tool_text(write_error_text(output->stderr_text, text)), 200));
    co_return Result<void>();
}

std::string write_error_text(std::string_view stderr_text, std::string_view target)
{
    const std::string mark = "\n" + std::string(remote_staging_mark);
    const auto at = stderr_text.rfind(mark);
    if (at == std::string_view::npos)
        return std::string(stderr_text);
    std::string_view staged = stderr_text.substr(at + mark.size());
    if (staged.ends_with('\n'))
        staged.remove_suffix(1);
    const std::string_view said = stderr_text.substr(0, at);
    if (staged.empty())
        return std::string(said);
    return text::replace_all(said, staged, target);
}

std::string expand_remote_path(std::string_view folder, std::string_view home, std::string_view text)
{
    text = text::trim(text);
    std::string joined;
    if (text.starts_with("/"))
        joined = std::string(text);
    else if (text == "~")
        joined = std::string(home);
    else if (text.starts_with("~/"))
        joined = std::string(home) + "/" + std::string(text.substr(2));
    else
        joined = std::string(folder) + "/" + std::string(text);
    return normalize_posix_path(joined);
}

}  // namespace kavra::workspace
