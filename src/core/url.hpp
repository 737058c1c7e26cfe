#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url_host.hpp"

namespace kavra {

namespace detail {
class UrlParser;
}

// The origin of a URL: a (scheme, host, port) tuple for http, https, ws, wss and ftp (and
// for a blob: URL wrapping one of http/https), opaque for everything else, file: included.
struct UrlOrigin {
    bool opaque = true;
    std::string scheme;
    UrlHost host;
    std::optional<std::uint16_t> port;  // absent when the scheme's default port is meant

    // "scheme://host" plus ":port" when the port is not the scheme's default; "null" when
    // the origin is opaque.
    std::string serialize() const;
};

// A URL parsed and normalised as web browsers do it: scheme and domain lower-cased,
// IDNA applied to domains, IP addresses normalised, default ports dropped, "." and ".."
// segments resolved, and each component percent-encoded where the URL syntax requires it.
// A Url is a plain value: copy it freely; it is safe to read from several threads.
class Url {
public:
    // Parses an absolute URL. Leading and trailing C0 controls and spaces are ignored, as are
    // tabs and line breaks anywhere. Fails with ErrorCode::invalid_argument (the detail says
    // why); never throws, for any input bytes (ill-formed UTF-8 is read as U+FFFD).
    static Result<Url> parse(std::string_view input);
    // Parses `input` as a reference relative to `base` ("../x", "?q", "//host/p", …); an
    // absolute input ignores the base.
    static Result<Url> parse(std::string_view input, const Url& base);

    // The whole URL as text; parsing it again gives the same URL.
    std::string href() const;

    // Lower case, without the ":".
    const std::string& scheme() const { return scheme_; }
    // Percent-encoded, as they appear in href.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    // Absent for URLs such as "mailto:x" or "sc:/p" that have no authority.
    const std::optional<UrlHost>& host() const { return host_; }
    // The serialised host ("" without one); IPv6 comes in brackets.
    std::string hostname() const;
    // Absent when none is written or it equals the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port, or the scheme's default when none is written.
    std::optional<std::uint16_t> port_or_default() const;

    // The path as href writes it: "/a/b" for hierarchical paths, the text after the ":" of
    // "mailto:x" for opaque ones.
    const std::string& pathname() const { return path_; }
    bool has_opaque_path() const { return opaque_path_; }
    // Without the "?" and "#"; absent when href has none, empty when href has a bare "?"/"#".
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // "?query" / "#fragment", or "" when absent or empty (as browsers' URL objects show them).
    std::string search() const;
    std::string hash() const;

    // http, https, ws, wss, ftp and file.
    bool is_special() const;

    UrlOrigin origin() const;
    // The serialised origin: "https://h", "http://h:8080", "null".
    std::string origin_string() const { return origin().serialize(); }

    // Replaces the path with `path`, read as a path is read after the host: percent-encoded
    // where needed, "." and ".." resolved, and for special schemes "\" taken as "/". An
    // empty path of an http(s) URL becomes "/". Does nothing to a URL with an opaque path.
    void set_pathname(std::string_view path);
    void clear_fragment() { fragment_.reset(); }
    // Adds "name=value" to the query, both application/x-www-form-urlencoded, joined to an
    // existing non-empty query with "&". The existing query is kept byte for byte.
    void append_query_pair(std::string_view name, std::string_view value);

    bool operator==(const Url&) const = default;

private:
    friend class detail::UrlParser;
    Url() = default;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<UrlHost> host_;
    std::optional<std::uint16_t> port_;
    // A hierarchical path is kept serialised: each segment preceded by "/", so removing the
    // last segment is cutting at the last "/".
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The default port of a special scheme (80 for http and ws, 443 for https and wss, 21 for
// ftp); none for file and every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True when both URLs have the same tuple origin: equal scheme, host and port (a default port
// written out counts as absent). Opaque origins are never the same, not even with themselves.
bool same_origin(const Url& a, const Url& b);

}  // namespace kavra
