/*
 * Finds the remote targets a user can pick and checks the one chosen. For the lists, raw text from
 * the ssh configuration, docker or wsl.exe goes through a parser that does no I/O, and a source
 * that fails gives an empty list. remote_check parses the typed target, probes the folder through
 * the runner and shapes the reply, passing errors on. The splitting helpers return views into
 * their input, so that text must outlive them.
 */
#include "workspace/remote/remote_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/captured_run.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "platform/platform_name.hpp"
#include "workspace/remote/remote_probe.hpp"
#include "workspace/remote/remote_run.hpp"

namespace kavra::workspace {

namespace {

// What a listing program may print; a larger answer is no list of names.
constexpr std::size_t listing_cap_bytes = std::size_t{4} * 1024 * 1024;

// Empty parts are kept: "a\n" gives "a" and "", and an empty text gives one empty line. A "\r"
// stays at the end of its line, so callers trim.
std::vector<std::string_view> discovery_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    for (;;) {
        const auto nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return lines;
}

// The byte length of the white space at the start of `text` (0 when it does not begin with any).
std::size_t white_space_prefix(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto ch = text::decode_at(text, pos);
        if (!ch.valid || !text::is_white_space(ch.value))
            break;
        pos += ch.length;
    }
    return pos;
}

// Splits at runs of white space; no empty parts.
std::vector<std::string_view> discovery_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos += white_space_prefix(text.substr(pos));
        const std::size_t start = pos;
        // Bytes that do not decode belong to the word. Progress depends on decode_at reporting a
        // length above zero for them too.
        while (pos < text.size()) {
            const auto ch = text::decode_at(text, pos);
            if (ch.valid && text::is_white_space(ch.value))
                break;
            pos += ch.length;
        }
        // Blanks at the end of the text leave `start` at its end, and this test then adds no empty
        // word.
        if (pos > start)
            words.push_back(text.substr(start, pos - start));
    }
    return words;
}

std::string_view trim_nuls(std::string_view text)
{
    while (!text.empty() && text.front() == '\0')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    return text;
}

// stdout of a listing program, or none when it did not start, ran out of time or failed.
boost::asio::awaitable<std::optional<std::string>> listing_output(std::string program, std::vector<std::string> args,
                                                                  std::chrono::milliseconds limit)
{
    process::ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    auto run = process::run_captured(std::move(spec), std::nullopt, limit, listing_cap_bytes);
    auto finished = co_await std::move(run);
    // Output printed before a non-zero exit is dropped as a whole, so a partial list is not shown
    // as a complete one.
    if (!finished || finished->status != 0)
        co_return std::nullopt;
    co_return std::move(finished->stdout_bytes);
}

}  // namespace

// Collects the names on Host lines in order of first appearance, each once. "Host web *.lan !old
// db" gives "web" and "db".
std::vector<std::string> ssh_host_aliases(std::string_view config)
{
    std::vector<std::string> hosts;
    for (auto raw : discovery_lines(config)) {
        const std::string_view line = text::trim(raw);
        std::size_t end = 0;
        // The keyword ends at a blank or "=", whichever comes first. Taking the whole word keeps
        // "HostName" from matching "host".
        while (end < line.size() && line[end] != '=') {
            const auto ch = text::decode_at(line, end);
            if (ch.valid && text::is_white_space(ch.value))
                break;
            end += ch.length;
        }
        // Nothing follows the keyword: an empty line, or a bare "Host" without names.
        if (end == line.size())
            continue;
        if (!text::equals_ascii_nocase(line.substr(0, end), "host"))
            continue;
        // "Host web", "Host=web" and "Host = web": blanks, one "=", blanks.
        std::string_view rest = line.substr(end);
        // For "Host = web" the rest goes from " = web" to "= web" to " web"; discovery_words skips
        // the last blank.
        rest.remove_prefix(white_space_prefix(rest));
        if (rest.starts_with('='))
            rest.remove_prefix(1);
        for (auto word : discovery_words(rest)) {
            // Patterns and negations select hosts for settings and name no single machine to
            // connect to.
            if (word.find_first_of("*?!") != std::string_view::npos)
                continue;
            if (std::find(hosts.begin(), hosts.end(), word) == hosts.end())
                hosts.emplace_back(word);
        }
    }
    return hosts;
}

// HOME is tried first and USERPROFILE, the Windows variable, second. Without either, or without a
// readable file, there are no suggestions. Reads the file on the calling thread.
std::vector<std::string> read_ssh_hosts()
{
    const char* home = std::getenv("HOME");
    if (!home)
        home = std::getenv("USERPROFILE");
    if (!home)
        return {};
    auto text = read_text_file(std::filesystem::path(home) / ".ssh" / "config");
    if (!text)
        return {};
    return ssh_host_aliases(text::to_valid_utf8(*text));
}

std::vector<std::string> docker_names(std::string_view stdout_bytes)
{
    std::vector<std::string> names;
    const std::string text = text::to_valid_utf8(stdout_bytes);
    for (auto line : discovery_lines(text)) {
        line = text::trim(line);
        if (!line.empty())
            names.emplace_back(line);
    }
    return names;
}

// wsl.exe is known to write UTF-16 to a pipe, so its bytes go through decode_process_output,
// unlike docker's. White space is trimmed before NULs, and a line with nothing left is skipped.
std::vector<std::string> wsl_distro_names(std::string_view stdout_bytes)
{
    std::vector<std::string> names;
    const std::string text = decode_process_output(stdout_bytes);
    for (auto line : discovery_lines(text)) {
        line = trim_nuls(text::trim(line));
        // Docker Desktop keeps distributions of its own under this prefix, such as
        // "docker-desktop-data"; they are not meant for a user's projects.
        if (line.empty() || line.starts_with("docker-desktop"))
            continue;
        names.emplace_back(line);
    }
    return names;
}

boost::asio::awaitable<std::vector<std::string>> list_docker_containers(RemoteTools tools,
                                                                        std::chrono::milliseconds limit)
{
    // Without `-a`, docker ps lists running containers only, which are the ones `docker exec` can
    // enter. The format prints bare names, one container to a line, with no heading to skip.
    auto listing = listing_output(tools.docker, {"ps", "--format", "{{.Names}}"}, limit);
    auto output = co_await std::move(listing);
    co_return output ? docker_names(*output) : std::vector<std::string>{};
}

boost::asio::awaitable<std::vector<std::string>> list_wsl_distros(RemoteTools tools, std::chrono::milliseconds limit)
{
    // WSL is a Windows facility: here wsl.exe cannot exist, and a distribution could only fail.
    if (platform::platform_id == "linux")
        co_return std::vector<std::string>{};
    // `-q` leaves just the names, without the heading and the mark of the default distribution.
    auto listing = listing_output(tools.wsl, {"-l", "-q"}, limit);
    auto output = co_await std::move(listing);
    co_return output ? wsl_distro_names(*output) : std::vector<std::string>{};
}

// An absent kind equals neither literal, so it is read as an ssh address, and so is an unknown
// one. The typed text is quoted in the error as it came, before any parsing.
Result<RemoteTarget> parse_dialog_target(std::optional<std::string> kind, std::string_view text)
{
    const std::string quoted = "«" + std::string(text) + "»";
    if (kind == "wsl") {
        if (auto target = parse_wsl_target(text))
            return *target;
        return Error(ErrorCode::invalid_argument,
                     quoted + " — не имя дистрибутива: пишите как в wsl -l — Ubuntu или user@Ubuntu");
    }
    if (kind == "docker") {
        if (auto target = parse_docker_target(text))
            return *target;
        return Error(ErrorCode::invalid_argument,
                     quoted + " — не имя контейнера: пишите как в docker ps — web или user@web");
    }
    if (auto target = parse_ssh_target(text))
        return *target;
    return Error(ErrorCode::invalid_argument,
                 quoted + " — не адрес сервера: пишите как в ssh — host, user@host или user@host:2222");
}

// OrderedJson keeps keys in the order they are set here. The url is built from the folder the
// probe reported, not from the path the user typed.
OrderedJson remote_info(const RemoteTarget& target, const RemoteFolderFacts& facts)
{
    OrderedJson probe = OrderedJson::object();
    probe["path"] = facts.folder;
    probe["home"] = facts.home;
    probe["system"] = facts.system;
    probe["git"] = facts.has_git;
    probe["rg"] = facts.has_rg;
    OrderedJson info = OrderedJson::object();
    info["url"] = RemotePath{target, facts.folder}.to_uri();
    info["probe"] = std::move(probe);
    return info;
}

// `runner` is held by reference across the wait, so the caller must keep it alive until this
// finishes; the strings are taken by value and live in the coroutine. The target is parsed first,
// so a mistyped one fails without contacting anything.
boost::asio::awaitable<Result<OrderedJson>> remote_check(RemoteRunner& runner, std::optional<std::string> kind,
                                                         std::string target, std::string path,
                                                         std::chrono::milliseconds limit)
{
    auto parsed = parse_dialog_target(std::move(kind), target);
    if (!parsed)
        co_return std::move(parsed).error();
    std::string folder(text::trim(path));
    // A path of blanks alone counts as empty and stands for the home folder.
    if (folder.empty())
        folder = "~";
    auto probing = probe_remote_folder(runner, *parsed, folder, limit);
    auto facts = co_await std::move(probing);
    if (!facts)
        co_return std::move(facts).error();
    co_return remote_info(*parsed, *facts);
}

}  // namespace kavra::workspace
