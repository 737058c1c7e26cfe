/*
 * Turns MCP server settings kept as JSON into checked `McpServerConfig` values, and writes them
 * back. A file's bytes pass through `parse_mcp_config_bytes` and `parse_mcp_config` to
 * `parse_server_config`, once per entry, and the first error ends the read without a partial set.
 * `${NAME}` references are expanded only in the parsed fields; the raw entry is kept beside them
 * and is what gets written, so values from the environment do not end up in the saved file.
 * Reading and writing take no lock themselves, so a caller that reads, changes and writes back
 * must hold `lock_mcp_file` throughout.
 */
#include "mcp/mcp_config.hpp"

#include <cstdlib>
#include <system_error>

#include "core/store.hpp"
#include "core/text.hpp"

namespace kavra::mcp {

namespace {

// One hour. The error text in `parse_timeout` spells the number out, so the two have to change
// together.
constexpr std::int64_t max_timeout_ms = 3600000;

bool is_control(char32_t c)
{
    // Takes code points, not bytes: the second byte of "И" in UTF-8 is 0x98, which would fall into
    // the upper range if bytes were tested.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool has_control(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const auto ch = text::decode_at(text, pos);
        if (is_control(ch.value))
            return true;
        pos += ch.length;
    }
    return false;
}

// RFC 9110 token characters.
bool is_token_char(char c)
{
    // Plain ASCII ranges, because `std::isalnum` depends on the locale and is undefined for
    // negative char values.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // A string_view made from a literal leaves out the terminator, so a NUL character is not found
    // here and is refused.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!is_token_char(c))
            return false;
    return true;
}

bool is_header_value(std::string_view value)
{
    for (std::size_t pos = 0; pos < value.size();) {
        const auto ch = text::decode_at(value, pos);
        // Tab is the one control character let through. CR and LF are refused because they would
        // end the header line and let the rest of the value pass as another header. An empty value
        // is accepted.
        if (ch.value != U'\t' && is_control(ch.value))
            return false;
        pos += ch.length;
    }
    return true;
}

Error object_expected(std::string_view label)
{
    return Error(std::string(label) + " должен быть JSON-объектом");
}

// The member `field` as a map of strings; absent gives the empty map, null does not.
Result<std::map<std::string, std::string>> string_map(const Json& entry, const char* field)
{
    std::map<std::string, std::string> out;
    auto it = entry.find(field);
    if (it == entry.end())
        return out;
    if (!it->is_object())
        return object_expected(field);
    for (const auto& [key, value] : it->items()) {
        // The error names the full path, such as "env.PORT", when a number is given in place of a
        // string.
        if (!value.is_string())
            return Error(std::string(field) + "." + key + " должен быть строкой");
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

std::optional<TransportKind> kind_of_type(std::string_view type)
{
    if (type == "stdio")
        return TransportKind::stdio;
    // The spellings are matched exactly, letter case included: "HTTP" gives none, which the caller
    // reports as an unknown type.
    if (type == "http" || type == "streamable-http" || type == "streamable_http" || type == "streamableHttp")
        return TransportKind::http;
    if (type == "sse")
        return TransportKind::sse;
    return std::nullopt;
}

Result<void> parse_stdio(const std::string& name, const Json& entry, McpTransportConfig& out)
{
    auto command = entry.find("command");
    // A "command" that is not a string is treated like a missing one and gets the same message.
    std::string raw = command != entry.end() && command->is_string() ? command->get<std::string>() : std::string();
    // Trimmed before expansion, so spaces that come from a variable stay. Emptiness is tested
    // afterwards: with X unset, "${X:-}" expands to nothing and is refused.
    out.command = expand_env_vars(text::trim(raw));
    if (out.command.empty())
        return Error("у stdio-сервера «" + name + "» нужна command");

    // A null "args" counts as absent, whereas a null "env" is an error in `string_map`.
    if (auto args = entry.find("args"); args != entry.end() && !args->is_null()) {
        if (!args->is_array())
            return Error("args сервера «" + name + "» должен быть массивом строк");
        for (const Json& arg : *args) {
            if (!arg.is_string())
                return Error("args сервера «" + name + "» — только строки");
            // Each argument is expanded by itself and never split: a variable holding "a b" still
            // makes one argument.
            out.args.push_back(expand_env_vars(arg.get_ref<const std::string&>()));
        }
    }

    auto env = string_map(entry, "env");
    if (!env)
        return env.error();
    // Only the values are expanded; a "${...}" in a key stays as written.
    for (auto& [key, value] : *env)
        out.env.emplace(key, expand_env_vars(value));
    return {};
}

Result<void> parse_http(const Json& entry, McpTransportConfig& out)
{
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string())
        return Error("у HTTP/SSE-сервера нужен url");
    // Expansion comes before parsing, so the scheme, host and credentials checks below see the
    // final address, even when part of it comes from a variable.
    auto parsed = Url::parse(expand_env_vars(url->get_ref<const std::string&>()));
    if (!parsed)
        return Error("url MCP-сервера не похож на ссылку");
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->host())
        return Error("url MCP-сервера должен начинаться с https:// или http://");
    if (parsed->has_credentials())
        return Error("логин и пароль в url не поддерживаются — используйте headers");
    out.url = std::move(*parsed);

    auto headers = string_map(entry, "headers");
    if (!headers)
        return headers.error();
    for (auto& [key, value] : *headers) {
        if (!is_header_name(key))
            return Error("недопустимое имя HTTP-заголовка «" + key + "»");
        // Checked after expansion because a variable can bring in a line break that the raw text
        // does not show. The error names the key alone, not the value.
        std::string expanded = expand_env_vars(value);
        if (!is_header_value(expanded))
            return Error("недопустимое значение HTTP-заголовка «" + key + "»");
        // Names differ only in letter case: the later key (in byte order) replaces the earlier.
        out.headers.insert_or_assign(text::ascii_lower(key), std::move(expanded));
    }
    return {};
}

Result<std::chrono::milliseconds> parse_timeout(const std::string& name, const Json& entry)
{
    auto timeout = entry.find("timeout");
    if (timeout == entry.end() || timeout->is_null())
        return McpServerConfig::default_timeout;
    // Only a JSON integer counts: 1500.0 is a real even though its value is whole.
    if (timeout->is_number_unsigned() || (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)) {
        // The range is checked while the number is still unsigned; converted first, a value above
        // the signed maximum could turn negative and slip under the limit. Zero is refused here,
        // while negative numbers, reals and strings reach the last error.
        const auto ms = timeout->get<std::uint64_t>();
        if (ms == 0 || ms > static_cast<std::uint64_t>(max_timeout_ms))
            return Error("timeout сервера «" + name + "» — от 1 до 3600000 миллисекунд");
        return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
    return Error("timeout сервера «" + name + "» — миллисекунды, целое число больше нуля");
}

// The environment's value of `name`, or none when it is unset, empty or not UTF-8.
std::optional<std::string> env_value(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value))
        return std::nullopt;
    // Copied at once, since a later change of the environment may invalidate the pointer from
    // `getenv`.
    return std::string(value);
}

bool is_env_name(std::string_view name)
{
    // Refusing the empty name keeps "${}" and "${:-x}" as literal text in `expand_env_vars`.
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

}  // namespace

std::string_view kind_name(TransportKind kind)
{
    // Without a default label, compilers can warn when a new kind is not handled; the return below
    // the switch serves values outside the enumeration.
    switch (kind) {
    case TransportKind::stdio:
        return "stdio";
    case TransportKind::http:
        return "http";
    case TransportKind::sse:
        return "sse";
    }
    return "stdio";
}

bool McpServerConfig::eq(const McpServerConfig& a, const McpServerConfig& b)
{
    // The raw entries are compared too, but equal entries are not enough: the same "${NAME}"
    // expands differently once the environment has changed, so the expanded fields are compared
    // below.
    if (a.name != b.name || a.transport.kind != b.transport.kind || a.timeout != b.timeout ||
        a.disabled != b.disabled || a.entry != b.entry)
        return false;
    // Only the fields that the kind uses are compared.
    if (a.transport.kind == TransportKind::stdio)
        return a.transport.command == b.transport.command && a.transport.args == b.transport.args &&
               a.transport.env == b.transport.env;
    const std::string href_a = a.transport.url ? a.transport.url->href() : std::string();
    const std::string href_b = b.transport.url ? b.transport.url->href() : std::string();
    return href_a == href_b && a.transport.headers == b.transport.headers;
}

Result<McpServerConfig> parse_server_config(const std::string& name, const Json& entry)
{
    if (text::trim(name).empty() || has_control(name))
        return Error("имя MCP-сервера не должно быть пустым или содержать управляющие символы");
    if (!entry.is_object())
        return object_expected("конфиг «" + name + "»");

    McpServerConfig config;
    config.name = name;
    auto type = entry.find("type");
    // A "type" that is not a string is ignored and the kind is inferred from the members,
    // "command" before "url", so an entry with both runs as stdio. With neither, the kind keeps
    // its default and the transport's parser reports the missing member.
    if (type != entry.end() && type->is_string()) {
        auto kind = kind_of_type(type->get_ref<const std::string&>());
        if (!kind)
            return Error("тип MCP-сервера «" + name + "» — stdio, http или sse");
        config.transport.kind = *kind;
    } else if (entry.contains("command")) {
        config.transport.kind = TransportKind::stdio;
    } else if (entry.contains("url")) {
        config.transport.kind = TransportKind::http;
    }

    auto transport = config.transport.kind == TransportKind::stdio ? parse_stdio(name, entry, config.transport)
                                                                   : parse_http(entry, config.transport);
    if (!transport)
        return transport.error();

    auto disabled = entry.find("disabled");
    // Only a JSON true disables the server; "true" and 1 leave it enabled.
    config.disabled = disabled != entry.end() && disabled->is_boolean() && disabled->get<bool>();

    auto timeout = parse_timeout(name, entry);
    if (!timeout)
        return timeout.error();
    config.timeout = *timeout;
    // Kept unexpanded, for `mcp_config_text` to write and `eq` to compare.
    config.entry = entry;
    return config;
}

Result<void> validate_server_config(const std::string& name, const Json& entry)
{
    // Runs the whole parse and discards the result, so validation cannot drift from parsing. The
    // verdict depends on the current environment, because variables are expanded on the way.
    auto config = parse_server_config(name, entry);
    if (!config)
        return config.error();
    return {};
}

Result<McpServerSet> parse_mcp_config(const Json& root)
{
    if (!root.is_object())
        return object_expected("конфиг MCP");
    // Both shapes are read: a bare map of servers, or the same map under "mcpServers". That key is
    // thus reserved and cannot name a server in the bare shape.
    const Json* servers = &root;
    if (auto member = root.find("mcpServers"); member != root.end()) {
        if (root.size() != 1)
            return Error("рядом с mcpServers других полей быть не должно");
        if (!member->is_object())
            return object_expected("mcpServers");
        servers = &*member;
    }
    McpServerSet out;
    // Json objects keep their keys in byte order, so the first fault found is the first name.
    for (const auto& [name, entry] : servers->items()) {
        auto config = parse_server_config(name, entry);
        if (!config)
            return config.error();
        out.emplace(name, std::move(*config));
    }
    return out;
}

// One pass from left to right, so inserted values are not expanded again. With X unset,
// "a${X:-b}c" has `open` 1 and `close` 7, `inner` "X:-b", name "X" and fallback "b"; the result is
// "abc".
std::string expand_env_vars(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find("${", pos);
        if (open == std::string_view::npos)
            break;
        out.append(text.substr(pos, open - pos));
        // The first brace closes the reference, so references do not nest: with A unset,
        // "${A:-${B}}" gives the fallback "${B" and then the leftover "}", that is the literal
        // "${B}".
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            // An unclosed reference is no error; the text from "${" on is copied as it stands
            // after the loop.
            pos = open;
            break;
        }
        const std::string_view inner = text.substr(open + 2, close - open - 2);
        const std::size_t dash = inner.find(":-");
        const std::string_view name = dash == std::string_view::npos ? inner : inner.substr(0, dash);
        std::optional<std::string_view> fallback;
        if (dash != std::string_view::npos)
            fallback = inner.substr(dash + 2);
        // `env_value` gives none for an empty variable too, so the fallback also replaces a
        // variable that is set but empty. With no value and no fallback, the reference stays in
        // the text as written.
        std::optional<std::string> value = is_env_name(name) ? env_value(std::string(name)) : std::nullopt;
        if (value)
            out += *value;
        else if (is_env_name(name) && fallback)
            out.append(*fallback);
        else
            out.append(text.substr(open, close - open + 1));
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

Result<McpServerSet> read_mcp_config_file(const std::filesystem::path& path)
{
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    // A missing file, a dangling link and a path that cannot be looked up all count as no servers.
    // A file that exists but cannot be read is an error.
    if (ec || !std::filesystem::exists(path, ec))
        return McpServerSet{};
    auto bytes = read_text_file(path);
    if (!bytes)
        return Error("не прочитать " + path.string() + ": " + bytes.error().message);
    return parse_mcp_config_bytes(path, *bytes);
}

Result<McpServerSet> parse_mcp_config_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    const std::string shown = path.string();
    if (!text::is_valid_utf8(bytes))
        return Error("не прочитать " + shown + ": текст не в кодировке UTF-8");
    // An empty or blank file means no servers; the JSON parser would report it as an error.
    if (text::is_blank(bytes))
        return McpServerSet{};
    auto json = parse_json(bytes);
    if (!json)
        return Error("ошибка JSON в " + shown + ": " + json.error().detail);
    auto servers = parse_mcp_config(*json);
    if (!servers)
        return Error(shown + ": " + servers.error().message);
    return servers;
}

Json mcp_config_text(const McpServerSet& servers)
{
    Json map = Json::object();
    for (const auto& [name, config] : servers)
        map[name] = config.entry;
    // The wrapped shape is written even when the servers were read from a bare map.
    return Json{{"mcpServers", std::move(map)}};
}

Result<void> write_mcp_config_file(const std::filesystem::path& path, const McpServerSet& servers)
{
    // Entries may hold tokens in "env" or "headers", hence access for the owner alone.
    return write_pretty_json(path, mcp_config_text(servers), FileAccess::owner_only);
}

std::filesystem::path user_mcp_file(const std::filesystem::path& home)
{
    return home / "mcp.json";
}

std::unique_lock<std::mutex> lock_mcp_file(const std::filesystem::path& path)
{
    // Entries are never erased, and each mutex sits behind a unique_ptr, so its address holds
    // while the map grows and a returned lock stays valid. The locks work only within this
    // process.
    static std::mutex map_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::mutex* lock = nullptr;
    {
        std::lock_guard held(map_mutex);
        // Normalizing is purely textual: "x/../mcp.json" and "mcp.json" share a mutex, but a
        // relative and an absolute path to one file, or a link to it, do not.
        auto& slot = locks[path.lexically_normal().string()];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    // Taken after `map_mutex` is released, so waiting for one file does not hold up callers for
    // others. The mutex is not recursive: a thread that already holds this path's lock must not
    // ask for it again.
    return std::unique_lock<std::mutex>(*lock);
}

}  // namespace kavra::mcp
