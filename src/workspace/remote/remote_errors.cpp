/*
 * Turns what ssh, docker or wsl.exe said on failing into one Russian sentence for the user, and
 * decides whether a failure was the tool's own or the remote command's. The explanation first
 * flattens the error text to one line, then lower-cases a copy, and hands both to the table of the
 * target's kind. Each table is a chain of substring tests in which the first match wins, so the
 * order of the rows is part of the behaviour. Matching uses the lowered copy, while quotes come
 * from the cleaned text with its case kept. No state is held between calls.
 */
#include "workspace/remote/remote_errors.hpp"

#include "core/text.hpp"
#include "workspace/remote/shell_quote.hpp"

#include <initializer_list>

namespace kavra::workspace {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    // A plain substring search with no case folding of its own: callers pass lower-cased text, and
    // the words must be written in lower case too.
    for (std::string_view word : words)
        if (text.find(word) != std::string_view::npos)
            return true;
    return false;
}

std::string explain_ssh(const std::string& address, std::string_view text, std::string_view lower)
{
    // A shared connection's master that went away under the call: ssh's own words about its
    // control socket mean nothing to the user.
    if (contains_any(lower, {"mux_client_", "control socket", "read from master failed"}))
        return "соединение с сервером " + address + " оборвалось: " + shorten_text(text, 160);
    // Rows that give the user a definite step leave the tool's text out; the vaguer connection
    // rows quote it, cut to length.
    if (contains_any(lower, {"permission denied"}))
        return "сервер " + address + " не пустил по ключу: настройте вход по ключу (ssh-copy-id " + address
            + ") — пароли приложение не спрашивает";
    if (contains_any(lower, {"could not resolve", "name or service not known", "nodename nor servname"}))
        return "сервер " + address + " не найден — проверьте имя";
    if (contains_any(lower, {"host key verification failed", "remote host identification has changed"}))
        return "ключ сервера " + address + " не совпадает с известным (~/.ssh/known_hosts) — проверьте, тот ли это сервер";
    if (contains_any(lower, {"connection refused", "timed out", "no route", "network is unreachable"}))
        return "нет связи с сервером " + address + ": " + shorten_text(text, 160);
    if (!text::is_blank(text))
        return "сервер " + address + ": " + shorten_text(text, 200);
    // Reached when the tool failed without a word, so there is nothing to quote.
    return "нет связи с сервером " + address;
}

std::string explain_docker(const std::string& address, std::string_view text, std::string_view lower)
{
    if (contains_any(lower, {"cannot connect to the docker daemon", "is the docker daemon running"}))
        return "Docker не запущен — запустите службу Docker (sudo systemctl start docker) и повторите";
    // "Error response from daemon: No such container: web" passes the daemon row above, which
    // needs longer phrases, and ends here.
    if (contains_any(lower, {"no such container"}))
        return "контейнера " + address + " нет — проверьте имя (docker ps)";
    if (contains_any(lower, {"is not running"}))
        return "контейнер " + address + " остановлен — запустите его (docker start " + address + ")";
    if (contains_any(lower, {"executable file not found"}))
        return "в контейнере " + address + " нет оболочки sh — с таким контейнером работать нельзя";
    return "контейнер " + address + ": " + shorten_text(text, 200);
}

std::string explain_wsl(const std::string& address, std::string_view text, std::string_view lower)
{
    // Tested before the installation row, so a text with words of both is reported as a missing
    // distribution.
    if (contains_any(lower, {"wsl_e_distro_not_found", "no distribution", "нет дистрибутива", "не найден"}))
        return "дистрибутива WSL «" + address + "» нет — посмотрите список командой wsl -l -v";
    if (contains_any(lower, {"optional_component", "not installed", "не установлен", "virtual machine platform"}))
        return "WSL не установлен — установите его командой wsl --install и перезагрузите компьютер";
    if (!text::is_blank(text))
        return "WSL «" + address + "»: " + shorten_text(text, 200);
    return "WSL «" + address + "» не ответил";
}

}  // namespace

std::string clean_tool_text(std::string_view text)
{
    std::string joined;
    std::size_t pos = 0;
    // "<=" lets the last line through without a newline; the empty piece after a final newline is
    // dropped below. With end at text.size(), pos becomes size + 1 and the loop stops.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line;
        for (std::size_t i = pos; i < end; ++i) {
            // Where char is signed, bytes from 0x80 up are negative and would pass the "< 0x20"
            // test, blanking all Cyrillic text.
            const auto byte = static_cast<unsigned char>(text[i]);
            // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
            if (byte == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 0x80
                && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                line += ' ';
                // Skips the second byte of the pair, which would otherwise be left as a stray
                // continuation byte.
                ++i;
            } else if (byte < 0x20 || byte == 0x7F) {
                line += ' ';
            } else {
                line += text[i];
            }
        }
        // Trimming comes after the replacement, so blanks made from control characters at the ends
        // go too: "a\r\n\n\tb" gives "a; b".
        const std::string_view kept = text::trim(line);
        if (!kept.empty()) {
            if (!joined.empty())
                joined += "; ";
            joined += kept;
        }
        pos = end + 1;
    }
    return joined;
}

bool looks_like_docker_failure(RemoteKind kind, const RemoteOutput& output)
{
    switch (kind) {
    case RemoteKind::ssh:
        return output.status == 255;
    case RemoteKind::wsl:
        // wsl.exe's own failure: its -1 reaches a Linux parent as the 8-bit 255.
        return output.status == wsl_failure_status;
    case RemoteKind::docker:
        break;
    }
    // Docker is judged by its words, and those words on stderr of a successful command mean
    // nothing.
    if (output.status == 0)
        return false;
    const std::string lower = text::to_lower(output.stderr_text);
    if (contains_any(lower, {"error response from daemon", "cannot connect to the docker daemon", "no such container",
                             "is not running"}))
        return true;
    // A shell inside the container also uses 126 and 127 for a command it cannot run, so the
    // status alone does not decide: 127 with "sh: foo: not found" stays the command's own failure.
    return (output.status == 126 || output.status == 127) && contains_any(lower, {"executable file not found"});
}

std::string explain_remote_error(const RemoteTarget& target, std::string_view text)
{
    const std::string clean = clean_tool_text(text);
    // From here text views clean, which must live until the return; the helpers build strings of
    // their own.
    text = clean;
    // Unicode lower-casing, so that the Russian words of a localised wsl.exe match too.
    const std::string lower = text::to_lower(text);
    const std::string address = target.address();
    switch (target.kind) {
    case RemoteKind::ssh:
        return explain_ssh(address, text, lower);
    case RemoteKind::docker:
        return explain_docker(address, text, lower);
    case RemoteKind::wsl:
        return explain_wsl(address, text, lower);
    }
    return explain_ssh(address, text, lower);
}

}  // namespace kavra::workspace
