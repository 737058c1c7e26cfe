#include "workspace/remote/remote_probe.hpp"

#include <vector>

#include "core/text.hpp"
#include "workspace/remote/shell_quote.hpp"

namespace kavra::workspace {

std::string_view remote_kind_word(RemoteKind kind)
{
    switch (kind) {
    case RemoteKind::ssh:
        return "сервер";
    case RemoteKind::docker:
        return "контейнер";
    case RemoteKind::wsl:
        return "WSL";
    }
    return "сервер";
}

std::string remote_probe_command(std::string_view path)
{
    return "cd " + sh_path(path)
        + " 2>/dev/null || { echo __NODIR; exit 0; }; pwd; printf '%s\\n' \"$HOME\"; uname -sr 2>/dev/null || echo "
          "unknown; command -v git >/dev/null 2>&1 && echo git || echo -; command -v rg >/dev/null 2>&1 && echo rg || "
          "echo -";
}

Result<RemoteFolderFacts> read_probe_answer(const RemoteTarget& target, std::string_view path,
                                            const RemoteOutput& output)
{
    const std::string out = text::to_valid_utf8(output.stdout_bytes);
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (;;) {
        const auto nl = out.find('\n', pos);
        const std::string_view piece =
            std::string_view(out).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pieces.emplace_back(text::trim(piece));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    const std::string who = std::string(remote_kind_word(target.kind)) + " " + target.address();
    if (pieces.front() == "__NODIR")
        return Error(ErrorCode::not_found, who + ": нет папки " + std::string(path));
    if (pieces.size() < 5)
        return Error(who + " ответил непонятно: " + shorten_text(out + output.stderr_text, 200));
    RemoteFolderFacts facts;
    facts.folder = normalize_posix_path(pieces[0]);
    facts.home = normalize_posix_path(pieces[1]);
    facts.system = pieces[2];
    facts.has_git = pieces[3] == "git";
    facts.has_rg = pieces[4] == "rg";
    return facts;
}

boost::asio::awaitable<Result<RemoteFolderFacts>> probe_remote_folder(RemoteRunner& runner, RemoteTarget target,
                                                                      std::string path,
                                                                      std::chrono::milliseconds limit)
{
    auto run = runner.run_remote(target, remote_probe_command(path), std::nullopt, limit);
    auto output = co_await std::move(run);
    if (!output)
        co_return std::move(output).error();
    co_return read_probe_answer(target, path, *output);
}

}  // namespace kavra::workspace
