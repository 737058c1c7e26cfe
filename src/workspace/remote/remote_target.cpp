/*
 * Turns the text of a remote folder into a target plus a path, and such a pair back into text.
 * parse_remote_uri picks the kind by its scheme, cuts the rest at the first slash, gives the left
 * part to that kind's parser and the right part to normalize_posix_path. Docker and wsl share one
 * parser; ssh has its own because of ports and brackets. Names are checked before they are stored,
 * and a refusal at any step gives an empty optional. No state is kept between calls.
 */
#include "workspace/remote/remote_target.hpp"

#include <unicode/uchar.h>

#include <vector>

#include "core/text.hpp"

namespace kavra::workspace {

namespace {

bool is_alnum_scalar(char32_t c)
{
    // u_isalpha covers the letter categories but not combining marks: "é" as one code point
    // passes, as "e" plus U+0301 it is refused.
    if (u_isalpha(static_cast<UChar32>(c)))
        return true;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Letters and numbers of any script plus the listed characters; nothing else.
bool only_allowed(std::string_view text, std::string_view extra)
{
    for (std::size_t pos = 0; pos < text.size();) {
        auto ch = text::decode_at(text, pos);
        if (!ch.valid)
            return false;
        // The range test must come before the cast, which keeps only the low byte: U+2025 would
        // turn into 0x25 and pass for an allowed "%".
        bool ok = is_alnum_scalar(ch.value) || (ch.value < 0x80 && extra.find(static_cast<char>(ch.value)) != std::string_view::npos);
        if (!ok)
            return false;
        pos += ch.length;
    }
    return true;
}

// A whole decimal number 0..65535 with one optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value never exceeds 655359 and a long run of digits cannot
        // wrap round. Leading zeros are harmless: "0022" gives 22.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<RemoteTarget> parse_user_name_target(std::string_view text, RemoteKind kind)
{
    text = text::trim(text);
    RemoteTarget target;
    target.kind = kind;
    // Cuts at the first "@". A second one lands in the name and is refused there, as is the ":" of
    // a port: "web:80" gives nothing.
    auto at = text.find('@');
    std::string_view name = text;
    if (at != std::string_view::npos) {
        auto user = text.substr(0, at);
        name = text.substr(at + 1);
        if (!is_valid_remote_name(user, "._-"))
            return std::nullopt;
        target.user = std::string(user);
    }
    if (!is_valid_remote_name(name, "._-"))
        return std::nullopt;
    target.name = std::string(name);
    return target;
}

}  // namespace

std::string RemoteTarget::address() const
{
    // Appended piece by piece: g++ 12 at -O3 takes `":" + std::to_string(...)` for an
    // oversized copy and stops the build with a false -Wstringop-overflow.
    std::string out;
    if (user) {
        out += *user;
        out += '@';
    }
    // Without the brackets the port would merge with the address: "::1" with port 22 becomes
    // "[::1]:22", which parse_ssh_target reads back to the same two values.
    if (name.find(':') != std::string::npos) {
        out += '[';
        out += name;
        out += ']';
    } else {
        out += name;
    }
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

std::string_view remote_scheme(RemoteKind kind)
{
    switch (kind) {
    case RemoteKind::ssh:
        return "ssh://";
    case RemoteKind::docker:
        return "docker://";
    case RemoteKind::wsl:
        return "wsl://";
    }
    // Reached only by a value outside the enumerators.
    return "ssh://";
}

std::string RemotePath::to_uri() const
{
    // A normalised path begins with "/", which is what ends the address here, so no separator is
    // added.
    return std::string(remote_scheme(target.kind)) + target.address() + path;
}

std::string RemotePath::uri_with_path(std::string_view other) const
{
    return std::string(remote_scheme(target.kind)) + target.address() + normalize_posix_path(other);
}

bool is_valid_remote_name(std::string_view text, std::string_view extra)
{
    // A name can become a separate argument of a command line, where a leading "-" would be read
    // as an option.
    if (text.empty() || text.front() == '-')
        return false;
    return only_allowed(text, extra);
}

std::optional<RemoteTarget> parse_ssh_target(std::string_view text)
{
    text = text::trim(text);
    RemoteTarget target;
    target.kind = RemoteKind::ssh;
    std::string_view rest = text;
    auto at = text.rfind('@');
    if (at != std::string_view::npos) {
        auto user = text.substr(0, at);
        if (user.empty() || !only_allowed(user, "._-"))
            return std::nullopt;
        target.user = std::string(user);
        rest = text.substr(at + 1);
    }
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        host = rest.substr(1, close - 1);
        auto after = rest.substr(close + 1);
        if (!after.empty()) {
            // After the bracket comes either nothing or ":" with a port: "[::1]" and "[::1]:2222"
            // pass this test, "[::1]:" and "[::1]x" do not.
            if (after.front() != ':' || after.size() == 1)
                return std::nullopt;
            auto port = parse_port(after.substr(1));
            if (!port)
                return std::nullopt;
            target.port = port;
        }
    } else {
        auto colon = rest.rfind(':');
        // Only a single colon splits off a port: "build:2222" gives host "build" and port 2222.
        // With two or more the text is a bare IPv6 address, so "::1:22" is all host and has no
        // port.
        if (colon == std::string_view::npos || rest.substr(0, colon).find(':') != std::string_view::npos) {
            host = rest;
        } else {
            host = rest.substr(0, colon);
            auto port_text = rest.substr(colon + 1);
            if (port_text.empty())
                return std::nullopt;
            auto port = parse_port(port_text);
            if (!port)
                return std::nullopt;
            target.port = port;
        }
    }
    // Both branches end here, so an empty host such as "[]" or ":22" is refused too. The "%"
    // admits an IPv6 zone, as in "fe80::1%eth0".
    if (!is_valid_remote_name(host, "._-:%"))
        return std::nullopt;
    target.name = std::string(host);
    return target;
}

std::optional<RemoteTarget> parse_docker_target(std::string_view text)
{
    return parse_user_name_target(text, RemoteKind::docker);
}

std::optional<RemoteTarget> parse_wsl_target(std::string_view text)
{
    return parse_user_name_target(text, RemoteKind::wsl);
}

std::optional<RemotePath> parse_remote_uri(std::string_view text)
{
    if (text.size() < 6)
        return std::nullopt;
    RemoteKind kind;
    std::string_view rest;
    if (text.starts_with("ssh://")) {
        kind = RemoteKind::ssh;
        rest = text.substr(6);
    } else if (text.size() >= 9 && text.starts_with("docker://")) {
        kind = RemoteKind::docker;
        rest = text.substr(9);
    } else if (text.starts_with("wsl://")) {
        kind = RemoteKind::wsl;
        rest = text.substr(6);
    } else {
        return std::nullopt;
    }
    auto slash = rest.find('/');
    std::string_view target_text = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    std::string_view path_text = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    std::optional<RemoteTarget> target;
    switch (kind) {
    case RemoteKind::ssh:
        target = parse_ssh_target(target_text);
        break;
    case RemoteKind::docker:
        target = parse_docker_target(target_text);
        break;
    case RemoteKind::wsl:
        target = parse_wsl_target(target_text);
        break;
    }
    if (!target)
        return std::nullopt;
    return RemotePath{std::move(*target), normalize_posix_path(path_text)};
}

std::string normalize_posix_path(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto slash = text.find('/', pos);
        auto end = slash == std::string_view::npos ? text.size() : slash;
        auto part = text.substr(pos, end - pos);
        // ".." acts on the parts kept so far: "/srv/app/../lib/" keeps srv, drops app, adds lib
        // and gives "/srv/lib". This is text work only, so links on the far side are not followed.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos)
            break;
        pos = slash + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

bool is_within_remote_root(std::string_view root, std::string_view path)
{
    auto r = normalize_posix_path(root);
    auto p = normalize_posix_path(text::to_valid_utf8(path));
    // The root "/" needs its own case, since it already ends with the slash that the test below
    // looks for after the root.
    if (p == r || r == "/")
        return true;
    // The slash test stops a sibling from matching by prefix: under "/srv/app", "/srv/app/x" is
    // inside but "/srv/application" is not.
    return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::optional<RemotePath> parse_remote_root(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    if (!text::is_valid_utf8(text))
        return std::nullopt;
    return parse_remote_uri(text);
}

}  // namespace kavra::workspace
