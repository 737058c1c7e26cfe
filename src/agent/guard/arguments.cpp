/*
 * Reads single words and argument lists of a command for the guard: option values, the subcommand,
 * where a script path leads, and whether a text holds known markers. Nothing here keeps state, and
 * the tables are constants, so the functions can be called in whatever order. An empty optional
 * means that nothing was found, while a filled one from the reason functions carries Russian text.
 * Known text on standard input takes the same marker search as script code, through
 * script_effect_reason.
 */
#include "agent/guard/arguments.hpp"

#include <array>

#include "agent/guard/shell_scan.hpp"
#include "agent/guard/words.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"

namespace kavra::guard {

namespace {

// Markers are plain, case-sensitive substrings looked for anywhere in the code, comments and
// strings included. So "os.remove" also catches os.removedirs, while ".unlink(" needs the dot
// before the name and the bracket after it.
constexpr std::array<std::string_view, 17> kDeletionMarkers = {
    "rmtree", "os.remove", "os.unlink", "os.rmdir", "removedirs", ".unlink(", "unlinkSync", "rmSync", "rmdirSync",
    "fs.rm(", "fs.rmdir(", "fs.unlink(", "promises.rm(", "FileUtils.rm", "File.delete", "Files.delete", "send2trash"};
constexpr std::array<std::string_view, 11> kCommandMarkers = {
    "subprocess", "os.system", "os.popen", "os.exec", "child_process", "execSync", "spawnSync", "Popen",
    "system(", "Bun.spawn", "Deno.Command"};
// The search does not normalise spaces or quotes, which is why the POST method is listed in
// several spellings.
constexpr std::array<std::string_view, 19> kNetworkMarkers = {
    "requests.post", "requests.put", "requests.patch", "requests.delete", "httpx.post", "httpx.put",
    "httpx.delete", "smtplib", "ftplib", "paramiko", "socket.socket", "Net::HTTP::Post", "net.connect(",
    "method: 'POST'", "method:'POST'", "method='POST'", "method: \"POST\"", "method:\"POST\"", "method=\"POST\""};

// Options whose value is the next word. Without them "git -C dir push" would give "dir" as the
// subcommand. The "--git-dir=x" form needs no entry of its own, being one word that starts with a
// dash.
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

// Programs that only show text or do nothing; the agent's shell sets PAGER and GIT_PAGER to cat.
constexpr std::array<std::string_view, 6> kHarmlessPlainPrograms = {"cat", "less", "more", "most", "true", ":"};
// Compression programs: tar -I and sort --compress-program run them to pack and unpack a stream.
constexpr std::array<std::string_view, 24> kCompressionPrograms = {
    "gzip", "gunzip", "zcat", "pigz", "unpigz", "bzip2", "bunzip2", "bzcat", "pbzip2", "lbzip2", "xz", "unxz",
    "xzcat", "pixz", "lzma", "unlzma", "lzip", "plzip", "lzop", "lz4", "zstd", "unzstd", "zstdcat", "pzstd"};

std::string_view last_component(std::string_view word)
{
    if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos)
        word.remove_prefix(slash + 1);
    return word;
}

// An option such as "-19", "-T0", "--fast" or "--long=27": nothing a shell would expand.
bool is_plain_option(std::string_view word)
{
    // A lone "-" is refused. So is a slash, hence an option that carries a path does not count as
    // plain.
    if (word.size() < 2 || word.front() != '-')
        return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '='
              || c == '.' || c == ','))
            return false;
    return true;
}

}  // namespace

// A pager or no-op must stand alone: "less" passes and "less -R" does not. For "/usr/bin/zstd -19
// -T0" the path is cut to "zstd" and both options are plain, so it passes; "zstd file" fails on
// its second word. An empty value is not harmless.
bool is_harmless_program(std::string_view value)
{
    const std::vector<Word> words = split_words(value);
    if (words.empty())
        return false;
    const std::string_view program = last_component(words.front().text);
    if (words.size() == 1 && is_one_of(program, kHarmlessPlainPrograms))
        return true;
    if (!is_one_of(program, kCompressionPrograms))
        return false;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!is_plain_option(words[i].text))
            return false;
    return true;
}

std::string program_option_reason(std::string_view option)
{
    std::string reason = "запуск программы через параметр ";
    reason += option;
    return reason;
}

std::string program_variable_reason(std::string_view name)
{
    std::string reason = "запуск программы через переменную ";
    reason += name;
    return reason;
}

bool is_process_substitution(std::string_view word)
{
    return word.size() >= 2 && (word[0] == '<' || word[0] == '>') && word[1] == '(';
}

ScriptSource script_source(std::string_view word)
{
    if (is_process_substitution(word))
        return ScriptSource::stream;
    if (!word.starts_with("/"))
        return ScriptSource::file;
    // The name components, "." and empty pieces dropped; ".." is left as written, which no
    // descriptor path holds.
    std::vector<std::string_view> parts;
    // Starts after the leading slash. "/dev//fd/./0" gives dev, fd, 0. The longest form recognised
    // below has four parts, so stopping at six bounds the work on a long path without changing the
    // answer.
    std::size_t pos = 1;
    while (pos <= word.size() && parts.size() < 6) {
        std::size_t slash = word.find('/', pos);
        if (slash == std::string_view::npos)
            slash = word.size();
        const std::string_view piece = word.substr(pos, slash - pos);
        if (!piece.empty() && piece != ".")
            parts.push_back(piece);
        pos = slash + 1;
    }
    if (parts.size() == 2 && parts[0] == "dev" && parts[1] == "stdin")
        return ScriptSource::standard_input;
    std::string_view descriptor;
    bool own_process = true;
    if (parts.size() == 3 && parts[0] == "dev" && parts[1] == "fd") {
        descriptor = parts[2];
    } else if (parts.size() == 4 && parts[0] == "proc" && parts[2] == "fd") {
        const std::string_view process = parts[1];
        // These spellings name the reading process itself, so descriptor 0 there is the command's
        // own input. "/proc/123/fd/0" has a process number and comes out as a stream, as does
        // "/dev/fd/3".
        own_process = process == "self" || process == "thread-self" || process == "$$" || process == "$BASHPID"
            || process == "${BASHPID}";
        descriptor = parts[3];
    } else {
        return ScriptSource::file;
    }
    return own_process && descriptor == "0" ? ScriptSource::standard_input : ScriptSource::stream;
}

std::string shell_quote(std::string_view word)
{
    bool plain = !word.empty();
    // Decoding whole UTF-8 characters lets white space outside ASCII force the quotes as well;
    // bytes that do not decode are not taken for white space.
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
    return sh_quote(word);
}

std::optional<std::string> option_value(std::span<const std::string> arguments,
                                        std::span<const std::string_view> names)
{
    // The earliest argument wins, not the earliest name in the list. With "-o" among the names,
    // "-o out", "-o=out" and "-oout" each give "out"; the "=" form is tried before the attached
    // one, otherwise the value would keep its "=".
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
            // "--" is two characters long as well, and without the exception it would match the
            // beginning of each long option.
            if (name.size() == 2 && name != "--" && argument.size() > 2 && argument.starts_with(name))
                return argument.substr(2);
        }
    }
    return std::nullopt;
}

// For "-C dir push origin" the name is "push" and the rest is "origin". An empty argument is not
// an option either, so it ends the search with an empty name and the words after it as the rest.
Subcommand split_subcommand(std::span<const std::string> arguments)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-')
            return {argument, std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                       arguments.end())};
        for (std::string_view option : kSubcommandValueOptions) {
            if (argument == option) {
                // Steps onto the value, and the outer loop's own increment then moves past it.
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
    // With no input there is nothing to judge, and the text of a file is not looked at here, so
    // neither gives a reason.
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
