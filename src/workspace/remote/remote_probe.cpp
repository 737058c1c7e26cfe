/*
 * Checks a folder on a remote target with one shell script and turns its printed lines into facts.
 * The probe coroutine builds the script text, hands it to the runner and passes a successful run
 * to the parser, which relies on the order in which the script prints. Nothing is kept between
 * calls; the retry loop holds only its deadline and attempt number.
 */
#include "workspace/remote/remote_probe.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <vector>

#include "core/text.hpp"
#include "workspace/remote/remote_run.hpp"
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
    // Reached only by a value outside the enumerators, since each listed case returns.
    return "сервер";
}

std::string remote_probe_command(std::string_view path)
{
    // A failed `cd` prints one marker and exits 0, so a missing folder arrives as an ordinary
    // answer. Otherwise each step prints a line even when its tool is absent ("unknown" or "-"),
    // which keeps the later lines at their fixed positions.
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
    // The text after the last newline is a piece too: "a\nb\n" gives "a", "b" and "". Empty output
    // thus still gives one piece, so `front()` below is valid.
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
    // A run ends "cancelled" when its task was cancelled; a runner that ends so though nobody
    // cancelled it has lost the answer, not refused it. The script only reads, so such a probe
    // runs it once more, within what is left of its limit, for its real outcome; a bare
    // "cancelled" reaches the user only when the user cancelled.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int attempt = 1;; ++attempt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            co_return Error(ErrorCode::timed_out, remote_timeout_text(target, limit));
        // The first run gets the whole limit because `left` is already rounded down: 9999 ms left
        // of 10000 would make the time-out text of `run_remote` say 9 seconds, not 10.
        auto run = runner.run_remote(target, remote_probe_command(path), std::nullopt, attempt == 1 ? limit : left);
        auto output = co_await std::move(run);
        if (output)
            co_return read_probe_answer(target, path, *output);
        if (output.error().code != ErrorCode::cancelled)
            co_return std::move(output).error();
        // This is the coroutine's own state, which tells a cancel of this task from a run that
        // merely ended as cancelled.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            co_return std::move(output).error();
        if (attempt == 2)
            co_return Error(ErrorCode::failed,
                            std::string(remote_kind_word(target.kind)) + " " + target.address()
                                + " не ответил: проверка прервалась",
                            "the probe's run ended as cancelled twice, though nothing cancelled it");
    }
}

}  // namespace kavra::workspace
