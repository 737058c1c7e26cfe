/*
 * Pins down how the outcome of a remote command is read, using plain values, without starting a
 * process or connection. One table feeds a target kind, exit status and stderr text to the check
 * that separates a failure of ssh, wsl or docker from a failure of the command run through it. The
 * other feeds a target and raw stderr to the function that words the Russian message for the user.
 * Results are compared as whole strings, so a change of wording, trimming, cut length or match
 * order shows up as a failed row.
 */
#include <gtest/gtest.h>

#include "workspace/remote/remote_errors.hpp"

#include <string>

namespace kavra::workspace {
namespace {

// Leaving out the user keeps it empty, and messages then show the bare name: "build" alone, but
// "deploy@build" when a user is given.
RemoteTarget target(RemoteKind kind, const char* name, std::optional<std::string> user = std::nullopt)
{
    RemoteTarget t;
    t.kind = kind;
    t.name = name;
    t.user = std::move(user);
    return t;
}

// The status is weighed before the words. For ssh, "Permission denied" counts as the tool's
// failure at 255 and as the command's own at 1. Docker also uses 1 for its own errors, so there
// the text has to decide.
TEST(RemoteErrors, ToolFailureIsToldFromCommandFailure)
{
    struct Row {
        const char* name;
        RemoteKind kind;
        std::int32_t status;
        const char* stderr_text;
        bool tool_failed;
    };
    // The docker rows fix the limits of the text match: status 0 is a success whatever stderr
    // says, upper case still matches, and "executable file not found" counts at 126 and 127 but
    // not at 2, which a command may return itself.
    const Row rows[] = {
        {"ssh 255", RemoteKind::ssh, 255, "Permission denied (publickey).", true},
        {"ssh command failed", RemoteKind::ssh, 1, "Permission denied", false},
        {"wsl 255", RemoteKind::wsl, 255, "", true},
        {"wsl command failed", RemoteKind::wsl, 1, "", false},
        {"docker ok despite words", RemoteKind::docker, 0, "Error response from daemon", false},
        {"docker daemon answer", RemoteKind::docker, 1, "Error response from daemon: boom", true},
        {"docker daemon down", RemoteKind::docker, 1, "Cannot connect to the Docker daemon at unix:///x", true},
        {"docker no container", RemoteKind::docker, 1, "Error: No such container: web", true},
        {"docker stopped", RemoteKind::docker, 1, "Container abc IS NOT RUNNING", true},
        {"docker no sh, 127", RemoteKind::docker, 127, "exec: \"sh\": executable file not found in $PATH", true},
        {"docker no sh, 126", RemoteKind::docker, 126, "executable file not found", true},
        {"docker same words, exit 2", RemoteKind::docker, 2, "executable file not found", false},
        {"docker exit 1 silent", RemoteKind::docker, 1, "", false},
        {"docker command's own error", RemoteKind::docker, 1, "grep: x: No such file or directory", false},
    };
    for (const auto& row : rows) {
        // The loop body has one source line for all rows, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(row.name);
        RemoteOutput output;
        output.stderr_text = row.stderr_text;
        output.status = row.status;
        EXPECT_EQ(looks_like_docker_failure(row.kind, output), row.tool_failed);
    }
}

// When a text fits two explanations the earlier one wins: a text with both the daemon's words and
// "no such container" must be reported as Docker not running.
TEST(RemoteErrors, ExplainsByKindInTableOrder)
{
    const std::string long_text(300, 'x');
    // The sentence is 57 characters long, so with 200 more the text has 257, and the cut at 160
    // keeps the whole sentence and 103 of the "y".
    const std::string host_down = "ssh: connect to host build port 22: Connection timed out " + std::string(200, 'y');
    struct Row {
        const char* name;
        RemoteTarget target;
        std::string text;
        std::string message;
    };
    // Expected texts show the cleaning done before wording: outer blanks go, a line end becomes ";
    // ", and a tab or escape character becomes a space. That is why "from \x1b[1mbold" ends up
    // with two spaces before "[1m". Cut lengths count from the trimmed text. Blank input has its
    // own sentence for ssh and wsl, while docker keeps its bare prefix.
    const Row rows[] = {
        {"ssh key refused names the address twice", target(RemoteKind::ssh, "build", "deploy"),
         "deploy@build: Permission denied (publickey).",
         "сервер deploy@build не пустил по ключу: настройте вход по ключу (ssh-copy-id deploy@build) — пароли "
         "приложение не спрашивает"},
        {"ssh unknown host", target(RemoteKind::ssh, "nohost"),
         "ssh: Could not resolve hostname nohost: Name or service not known",
         "сервер nohost не найден — проверьте имя"},
        {"ssh changed key", target(RemoteKind::ssh, "h"), "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@",
         "ключ сервера h не совпадает с известным (~/.ssh/known_hosts) — проверьте, тот ли это сервер"},
        {"ssh host down cut at 160", target(RemoteKind::ssh, "build"), "  " + host_down + "\n",
         "нет связи с сервером build: " + host_down.substr(0, 160) + "…"},
        {"ssh other text", target(RemoteKind::ssh, "h"), " kex_exchange_identification: reset \n",
         "сервер h: kex_exchange_identification: reset"},
        {"ssh other text cut at 200", target(RemoteKind::ssh, "h"), long_text,
         "сервер h: " + long_text.substr(0, 200) + "…"},
        {"ssh blank", target(RemoteKind::ssh, "h"), " \n\t", "нет связи с сервером h"},
        {"ssh lines ended by \\r\\n become one clean line", target(RemoteKind::ssh, "h"),
         "kex_exchange_identification: reset\r\nbanner:\tfrom \x1b[1mbold\x1b[0m\r\n\r\n",
         "сервер h: kex_exchange_identification: reset; banner: from  [1mbold [0m"},
        {"a lost shared connection", target(RemoteKind::ssh, "h"),
         "mux_client_request_session: read from master failed: Broken pipe\r\n",
         "соединение с сервером h оборвалось: mux_client_request_session: read from master failed: Broken pipe"},
        {"docker daemon down", target(RemoteKind::docker, "web"), "Is the docker daemon running?",
         "Docker не запущен — запустите службу Docker (sudo systemctl start docker) и повторите"},
        {"docker daemon words win over the container's", target(RemoteKind::docker, "web"),
         "Cannot connect to the Docker daemon; no such container",
         "Docker не запущен — запустите службу Docker (sudo systemctl start docker) и повторите"},
        {"docker missing container", target(RemoteKind::docker, "web"), "Error: No such container: web",
         "контейнера web нет — проверьте имя (docker ps)"},
        {"docker stopped names the container twice", target(RemoteKind::docker, "web", "root"),
         "Error response from daemon: container 1f is not running",
         "контейнер root@web остановлен — запустите его (docker start root@web)"},
        {"docker without sh", target(RemoteKind::docker, "web"), "exec: \"sh\": executable file not found in $PATH",
         "в контейнере web нет оболочки sh — с таким контейнером работать нельзя"},
        {"docker other", target(RemoteKind::docker, "web"), "Error response from daemon: boom",
         "контейнер web: Error response from daemon: boom"},
        {"docker blank", target(RemoteKind::docker, "web"), "", "контейнер web: "},
        {"wsl no distribution", target(RemoteKind::wsl, "Ubuntu"),
         "There is no distribution with the supplied name.",
         "дистрибутива WSL «Ubuntu» нет — посмотрите список командой wsl -l -v"},
        {"wsl russian, upper case", target(RemoteKind::wsl, "Ubuntu"), "ДИСТРИБУТИВ НЕ НАЙДЕН",
         "дистрибутива WSL «Ubuntu» нет — посмотрите список командой wsl -l -v"},
        {"wsl not installed", target(RemoteKind::wsl, "Ubuntu"), "WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED",
         "WSL не установлен — установите его командой wsl --install и перезагрузите компьютер"},
        {"wsl russian not installed", target(RemoteKind::wsl, "Ubuntu"), "Компонент Не Установлен",
         "WSL не установлен — установите его командой wsl --install и перезагрузите компьютер"},
        {"wsl other", target(RemoteKind::wsl, "Ubuntu"), "Catastrophic failure",
         "WSL «Ubuntu»: Catastrophic failure"},
        {"wsl blank", target(RemoteKind::wsl, "Ubuntu"), "  ", "WSL «Ubuntu» не ответил"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(explain_remote_error(row.target, row.text), row.message);
    }
}

}  // namespace
}  // namespace kavra::workspace
