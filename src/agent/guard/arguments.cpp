#include "agent/guard/arguments.hpp"

#include <array>

#include "agent/guard/shell_scan.hpp"
#include "agent/guard/words.hpp"
#include "core/text.hpp"

namespace kavra::guard {

namespace {

constexpr std::array<std::string_view, 17> kDeletionMarkers = {
    "rmtree", "os.remove", "os.unlink", "os.rmdir", "removedirs", ".unlink(", "unlinkSync", "rmSync", "rmdirSync",
    "fs.rm(", "fs.rmdir(", "fs.unlink(", "promises.rm(", "FileUtils.rm", "File.delete", "Files.delete", "send2trash"};
constexpr std::array<std::string_view, 11> kCommandMarkers = {
    "subprocess", "os.system", "os.popen", "os.exec", "child_process", "execSync", "spawnSync", "Popen",
    "system(", "Bun.spawn", "Deno.Command"};
constexpr std::array<std::string_view, 19> kNetworkMarkers = {
    "requests.post", "requests.put", "requests.patch", "requests.delete", "httpx.post", "httpx.put",
    "httpx.delete", "smtplib", "ftplib", "paramiko", "socket.socket", "Net::HTTP::Post", "net.connect(",
    "method: 'POST'", "method:'POST'", "method='POST'", "method: \"POST\"", "method:\"POST\"", "method=\"POST\""};

constexpr std::array<std::string_view, 14> kSubcommandValueOptions = {
    "-C", "-c", "-n", "-f", "-p", "--file", "--region", "--git-dir", "--context", "--profile", "--work-tree",
    "--namespace", "--kubeconfig", "--project-name"};

template<std::size_t N>
bool contains_marker(std::string_view code, const std::array<std::string_view, N>& markers)
{
    for (std::string_view marker : markers)
        if (code.find(marker) != std::string_view::npos)
            return true;
    return false;
}

}  // namespace

std::string shell_quote(std::string_view word)
{
    bool plain = !word.empty();
    for (std::size_t pos = 0; plain && pos < word.size();) {
        const text::Utf8Char c = text::decode_at(word, pos);
        if ((c.valid && text::is_white_space(c.value))
            || (c.value < 0x80 && std::string_view("'\"\\$`;&|<>()").find(static_cast<char>(c.value))
                                      != std::string_view::npos))
            plain = false;
        pos += c.length;
    }
    if (plain)
        return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::optional<std::string> option_value(std::span<const std::string> arguments,
                                        std::span<const std::string_view> names)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        for (std::string_view name : names) {
            if (argument == name) {
                if (i + 1 < arguments.size())
                    return arguments[i + 1];
                return std::nullopt;
            }
            if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=')
                return argument.substr(name.size() + 1);
            if (name.size() == 2 && name != "--" && argument.size() > 2 && argument.starts_with(name))
                return argument.substr(2);
        }
    }
    return std::nullopt;
}

Subcommand split_subcommand(std::span<const std::string> arguments)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-')
            return {argument, std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                       arguments.end())};
        for (std::string_view option : kSubcommandValueOptions) {
            if (argument == option) {
                ++i;
                break;
            }
        }
    }
    return {};
}

std::optional<std::string> script_effect_reason(std::string_view code)
{
    if (contains_marker(code, kDeletionMarkers))
        return "скрипт удаляет файлы";
    if (contains_marker(code, kCommandMarkers))
        return "скрипт запускает другие команды";
    if (contains_marker(code, kNetworkMarkers))
        return "скрипт отправляет данные по сети";
    return std::nullopt;
}

std::optional<std::string> stdin_script_reason(const StdinFeed& feed)
{
    switch (feed.kind) {
    case StdinFeed::Kind::piped:
        return "запуск скрипта из потока (… | python)";
    case StdinFeed::Kind::text:
        return script_effect_reason(feed.text);
    case StdinFeed::Kind::nothing:
    case StdinFeed::Kind::file:
        break;
    }
    return std::nullopt;
}

bool contains_any_char(std::string_view text, std::string_view characters)
{
    return find_any(text, characters) != std::string_view::npos;
}

}  // namespace kavra::guard
