#include "workspace/remote/remote_files.hpp"

#include <chrono>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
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

std::string remote_real_paths_command(const std::vector<std::string>& paths)
{
    std::string command = "set --";
    for (const std::string& path : paths)
        command += " " + sh_quote(path);
    // GNU realpath -m follows every link, the last one and dangling ones too, through parts
    // that do not exist yet. Elsewhere the nearest existing folder is made physical with
    // `cd -P` and the missing rest appended; a link in that rest (to a file, or dangling)
    // cannot be followed without realpath, so that path is not placed at all.
    command += "\n"
        "for p do\n"
        "  if r=$(realpath -m -- \"$p\" 2>/dev/null) && [ -n \"$r\" ]; then printf 'r%s\\0' \"$r\"; continue; fi\n"
        "  d=$p; t=\n"
        "  case $d in /*) ;; *) d= ;; esac\n"
        "  while [ -n \"$d\" ] && [ ! -d \"$d\" ]; do\n"
        "    if [ -L \"$d\" ]; then d=; break; fi\n"
        "    t=/${d##*/}$t; d=${d%/*}; [ -n \"$d\" ] || d=/\n"
        "  done\n"
        "  if [ -n \"$d\" ] && b=$(cd -P -- \"$d\" && pwd -P); then\n"
        "    [ \"$b\" != / ] || b=; r=$b$t; printf 'r%s\\0' \"${r:-/}\"\n"
        "  else printf '?\\0'; fi\n"
        "done\n";
    return command;
}

std::optional<std::vector<std::optional<std::string>>> parse_remote_real_paths(std::string_view answer,
                                                                               std::size_t count)
{
    std::vector<std::optional<std::string>> paths;
    while (!answer.empty()) {
        const auto end = answer.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view entry = answer.substr(0, end);
        answer.remove_prefix(end + 1);
        if (entry == "?")
            paths.emplace_back();
        else if (entry.size() > 1 && entry.starts_with("r/"))
            paths.emplace_back(normalize_posix_path(entry.substr(1)));
        else
            return std::nullopt;
    }
    if (paths.size() != count)
        return std::nullopt;
    return paths;
}

asio::awaitable<std::vector<bool>> RemoteFiles::are_inside(std::vector<fs::path> paths) const
{
    std::vector<bool> inside(paths.size(), false);
    if (paths.empty())
        co_return inside;
    // The project folder goes first: it may itself be reached through a link.
    std::vector<std::string> texts{folder_};
    for (const fs::path& path : paths)
        texts.push_back(path_text(path));
    auto call = runner_->run_remote(target_, remote_real_paths_command(texts), std::nullopt, limit_);
    auto output = co_await std::move(call);
    if (!output || output->status != 0)
        co_return inside;
    const auto real = parse_remote_real_paths(output->stdout_bytes, texts.size());
    if (!real || !(*real)[0])
        co_return inside;
    const std::string& real_root = *(*real)[0];
    // Both tests, as the local table does: the path as written lies under the project folder,
    // and so does the file it really reaches.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& reached = (*real)[i + 1];
        inside[i] = is_within_remote_root(folder_, texts[i + 1]) && reached
                    && is_within_remote_root(real_root, *reached);
    }
    co_return inside;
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
    std::string command = "p=" + sh_quote(path) + "; d=" + sh_quote(folder) + "; t=; i=\n"
        "trap 'rm -f -- \"$t\"' EXIT; trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 141' PIPE; "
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
        co_return Error(ErrorCode::io,
                        "не удалось записать " + text + " на сервере: " + shorten_text(output->stderr_text, 200));
    co_return Result<void>();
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
