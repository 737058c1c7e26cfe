#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Remote project targets: the three kinds, the text grammar of remote folders
// (ssh://, docker://, wsl://) and the POSIX path rules of the far side. Pure text work:
// nothing here touches the network or a process, and nothing throws.
namespace kavra::workspace {

enum class RemoteKind { ssh, docker, wsl };

// One endpoint. `name` is never empty; `user` is never empty when present; only an ssh
// target has a port.
struct RemoteTarget {
    RemoteKind kind = RemoteKind::ssh;
    std::string name;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;

    // "user@" when a user is set, the name (in brackets when it holds ":"), ":port".
    std::string address() const;

    bool operator==(const RemoteTarget&) const = default;
};

// A target plus a normalised absolute POSIX folder.
struct RemotePath {
    RemoteTarget target;
    std::string path = "/";

    // The scheme, the address and the path, e.g. ssh://deploy@build:2222/srv/app.
    std::string to_uri() const;
    // The same target with `other` normalised as an absolute path.
    std::string uri_with_path(std::string_view other) const;

    bool operator==(const RemotePath&) const = default;
};

// The scheme text of a kind ("ssh://", "docker://", "wsl://").
std::string_view remote_scheme(RemoteKind kind);

// The remote path of a text that begins with one of the three schemes (case-sensitive) and
// names a valid target; none for anything else (which callers treat as a local path).
std::optional<RemotePath> parse_remote_uri(std::string_view text);
// A folder or repository argument of a command: remote only when its bytes are valid UTF-8
// and parse as a remote URI.
std::optional<RemotePath> parse_remote_root(const std::filesystem::path& path);

std::optional<RemoteTarget> parse_ssh_target(std::string_view text);
std::optional<RemoteTarget> parse_docker_target(std::string_view text);
std::optional<RemoteTarget> parse_wsl_target(std::string_view text);

// Not empty, no leading "-", and every character a Unicode letter or number, or one of
// the characters of `extra`.
bool is_valid_remote_name(std::string_view text, std::string_view extra);

// Splits at "/", drops empty and "." parts, lets ".." remove the previous part (never
// above the root) and returns "/" followed by the parts joined with "/". "\" and "~" are
// ordinary characters.
std::string normalize_posix_path(std::string_view text);

// True when the normalised path equals the normalised root, when the root is "/", or when
// the path begins with the root followed by "/". Invalid UTF-8 in the path reads as U+FFFD.
bool is_within_remote_root(std::string_view root, std::string_view path);

}  // namespace kavra::workspace
