/*
 * Turns text into a structured URL and back, with the state machine of the WHATWG URL Standard.
 * The input is cleaned first, then a parser walks it and writes each finished part straight into
 * the target URL, normalised and percent-encoded. A relative reference takes its missing parts
 * from a base URL. Serialising and comparing origins therefore only join or compare stored fields,
 * without encoding them again. Replacing a path runs the same machine from a later state.
 */
#include "core/url.hpp"

#include <cstddef>

#include "core/url_encoding.hpp"
#include "core/text.hpp"

namespace kavra {
namespace {

// Lies outside 0 to 255, so no input byte, not even 0xFF, can be taken for the end.
constexpr int eof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return text::ascii_lower(static_cast<char>(c)); }

// In these schemes a backslash counts as a slash and the path is never left empty. All but "file"
// also require a host.
bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
           || scheme == "file";
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// An encoded dot counts as a dot, in either letter case, so encoding cannot hide a segment that
// the path state has to resolve.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s)
{
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.")
           || equals_ignoring_ascii_case(s, "%2e%2e");
}

// "C|" is an old spelling of "C:". It is accepted in input, and the path state rewrites it when it
// is the first segment.
bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter must be a whole segment: "C:/x" and "C|?q" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s)
{
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// First segment of a serialised hierarchical path ("/a/b" → "a"), or none for an empty path.
std::optional<std::string_view> first_segment(std::string_view path)
{
    if (path.empty())
        return std::nullopt;
    // Skips the leading slash, so the path "/" has an empty first segment, which is not the same
    // as having none.
    std::string_view rest = path.substr(1);
    return rest.substr(0, rest.find('/'));
}

// Failures raised here share one message; only the detail tells which rule was broken.
Error parse_error(std::string detail)
{
    return Error{ErrorCode::invalid_argument, "адрес не похож на ссылку", std::move(detail)};
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere, since
// URLs copied from text often carry them.
std::string clean_input(std::string_view input, bool trim)
{
    // A path set on its own is not trimmed, since its outer spaces belong to it.
    if (trim) {
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
            input.remove_prefix(1);
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
            input.remove_suffix(1);
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    // Comes after the removal above, which can bring together bytes that a tab or line break had
    // separated.
    return to_well_formed_utf8(out);
}

}  // namespace

namespace detail {

// The URL parsing state machine. It walks the input byte by byte: every byte that matters to
// the syntax is ASCII, and the bytes of other characters (well-formed UTF-8 by now) are only
// ever copied or percent-encoded.
class UrlParser {
public:
    // What the next byte is read as. A full parse begins at scheme_start; set_pathname begins at
    // path_start and from there reaches only path.
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // The base and the target are held by address and must outlive the parser. The target is
    // filled while parsing goes on, so after a failure it holds a partial result that must not be
    // used.
    UrlParser(std::string input, const Url* base, Url& url, std::optional<State> state_override)
        : input_(std::move(input))
        , base_(base)
        , url_(url)
        , override_(state_override)
        , state_(state_override.value_or(State::scheme_start))
    {
    }

    Result<void> run();

private:
    // Bytes come back as 0 to 255. Without the cast through unsigned char, a byte above 0x7F could
    // be negative and 0xFF would equal eof.
    int at(std::ptrdiff_t i) const
    {
        return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                                                       : eof;
    }
    // The text after the current byte.
    std::string_view remaining() const
    {
        // At the end of input this is one past the size, where substr would throw; the check gives
        // empty text instead.
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    // Like remaining(), but with the current byte included.
    std::string_view from_pointer() const
    {
        const auto here = static_cast<std::size_t>(pointer_);
        return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
    }
    // Reads the scheme stored so far, so a state that inherits the scheme must copy it before
    // asking.
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path();
    // Each segment brings its own leading slash. An empty segment therefore makes a trailing
    // slash: "/a" becomes "/a/".
    void append_segment(std::string_view segment)
    {
        url_.path_ += '/';
        url_.path_ += segment;
    }

    // Handles one byte, or eof, in the current state. Because run() moves on by one afterwards, a
    // step back here means that the new state sees the same byte again, and a step forward skips
    // one more.
    Result<void> step(int c);

    std::string input_;
    // Null when there is no base. The relative and relative_slash states use it unchecked, because
    // they are entered only after it was found to be set.
    const Url* base_;
    Url& url_;
    // Set when only a path is read into an existing URL: "?" and "#" are then part of it.
    std::optional<State> override_;
    State state_;
    // Signed because it drops to -1 when the input is to be read again from its first byte.
    std::ptrdiff_t pointer_ = 0;
    // The part being collected: scheme, credentials, host, port, path segment or query. A state
    // empties it before handing over, except file_host when it passes a drive letter on to path.
    std::string buffer_;
    bool at_sign_seen_ = false;
    // Keeps the colons of "[::1]" from being read as the start of a port.
    bool inside_brackets_ = false;
    // Set by the first colon of the credentials; what follows goes to the password, later colons
    // included.
    bool password_token_seen_ = false;
};

void UrlParser::shorten_path()
{
    std::string& path = url_.path_;
    // A file path that is just a drive letter ("/C:") keeps it: ".." cannot climb above a drive.
    if (url_.scheme_ == "file" && path.size() == 3 && is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
        return;
    // Drops the last segment with its slash: "/a/b" becomes "/a", "/a" becomes empty, and an empty
    // path stays empty, so extra ".." segments do no harm.
    const std::size_t last = path.rfind('/');
    if (last != std::string::npos)
        path.erase(last);
}

Result<void> UrlParser::run()
{
    for (;;) {
        auto result = step(at(pointer_));
        if (!result)
            return result;
        // Tested after the step, not before, so that eof is handled and any step back is taken
        // into account.
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size()))
            return {};
        ++pointer_;
    }
}

Result<void> UrlParser::step(int c)
{
    switch (state_) {
    case State::scheme_start:
        if (is_ascii_alpha(c)) {
            buffer_ += ascii_lower(c);
            state_ = State::scheme;
        } else {
            state_ = State::no_scheme;
            --pointer_;
        }
        return {};

    case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += ascii_lower(c);
        } else if (c == ':') {
            url_.scheme_ = std::move(buffer_);
            buffer_.clear();
            // The order of these tests matters: "file" is special too but has its own states, and
            // a special scheme equal to the base's may still introduce a relative reference.
            if (url_.scheme_ == "file") {
                state_ = State::file;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                state_ = State::special_relative_or_authority;
            } else if (special()) {
                state_ = State::special_authority_slashes;
            } else if (remaining().starts_with('/')) {
                // The slash after the colon is skipped here, so the next state looks at the byte
                // behind it.
                state_ = State::path_or_authority;
                ++pointer_;
            } else {
                // No slash follows the scheme, as in "mailto:a@b": the rest is plain text without
                // segments, and it cannot serve as a base except for a lone fragment.
                url_.path_.clear();
                url_.opaque_path_ = true;
                state_ = State::opaque_path;
            }
        } else {
            // Not a scheme after all ("a/b", "1:x"): read the whole input again as relative.
            buffer_.clear();
            url_.scheme_.clear();
            state_ = State::no_scheme;
            // run() adds one, so reading resumes at byte 0.
            pointer_ = -1;
        }
        return {};

    // A base with an opaque path has no segments to resolve against, so only "#..." may be applied
    // to it.
    case State::no_scheme:
        if (!base_ || (base_->opaque_path_ && c != '#'))
            return parse_error("relative URL without a base");
        if (base_->opaque_path_ && c == '#') {
            url_.scheme_ = base_->scheme_;
            url_.path_ = base_->path_;
            url_.opaque_path_ = true;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state_ = State::fragment;
        } else if (base_->scheme_ != "file") {
            state_ = State::relative;
            --pointer_;
        } else {
            state_ = State::file;
            --pointer_;
        }
        return {};

    case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
            state_ = State::special_authority_ignore_slashes;
            ++pointer_;
        } else {
            state_ = State::relative;
            --pointer_;
        }
        return {};

    case State::path_or_authority:
        if (c == '/') {
            state_ = State::authority;
        } else {
            state_ = State::path;
            --pointer_;
        }
        return {};

    case State::relative:
        // Copied first because special() below depends on it.
        url_.scheme_ = base_->scheme_;
        if (c == '/') {
            state_ = State::relative_slash;
        } else if (special() && c == '\\') {
            state_ = State::relative_slash;
        } else {
            // Takes over everything but the fragment; the branches below then drop what the
            // reference replaces. An empty reference changes nothing more, so it yields the base
            // without its fragment.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
                url_.query_ = std::string();
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            } else if (c != eof) {
                url_.query_.reset();
                shorten_path();
                state_ = State::path;
                --pointer_;
            }
        }
        return {};

    case State::relative_slash:
        // "//h/p" brings its own host and drops the base's credentials and port; "/p" below keeps
        // them and replaces only the path.
        if (special() && (c == '/' || c == '\\')) {
            state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = State::authority;
        } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state_ = State::path;
            --pointer_;
        }
        return {};

    case State::special_authority_slashes:
        if (c == '/' && remaining().starts_with('/')) {
            state_ = State::special_authority_ignore_slashes;
            ++pointer_;
        } else {
            state_ = State::special_authority_ignore_slashes;
            --pointer_;
        }
        return {};

    case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
            state_ = State::authority;
            --pointer_;
        }
        return {};

    case State::authority:
        // Whether the collected text is credentials or a host is known only once an "@" or the end
        // of the authority is met.
        if (c == '@') {
            // Only the last "@" ends the credentials: earlier ones belong to them.
            if (at_sign_seen_)
                buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            // For "u:p@q@h" the first "@" stores the user "u" and the password "p"; the second
            // finds "q", puts "%40" before it and extends the password to "p%40q".
            for (char b : buffer_) {
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&b, 1),
                                       PercentEncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen_ && buffer_.empty())
                return parse_error("credentials without a host");
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};

    case State::host:
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty())
                return parse_error("port without a host");
            // Special schemes have their hosts read under stricter rules than others, whose hosts
            // are opaque text.
            auto host = parse_url_host(buffer_, special() ? HostSyntax::special : HostSyntax::opaque);
            if (!host)
                return host.error();
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --pointer_;
            if (special() && buffer_.empty())
                return parse_error("missing host");
            auto host = parse_url_host(buffer_, special() ? HostSyntax::special : HostSyntax::opaque);
            if (!host)
                return host.error();
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::path_start;
        } else {
            if (c == '[')
                inside_brackets_ = true;
            if (c == ']')
                inside_brackets_ = false;
            buffer_ += static_cast<char>(c);
        }
        return {};

    case State::port:
        if (is_ascii_digit(c)) {
            buffer_ += static_cast<char>(c);
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer_.empty()) {
                std::uint32_t port = 0;
                // The range is checked after each digit, so the value never exceeds 655359 and
                // cannot overflow however many digits come. Leading zeros are harmless.
                for (char d : buffer_) {
                    port = port * 10 + static_cast<std::uint32_t>(d - '0');
                    if (port > 65535)
                        return parse_error("port is out of range");
                }
                if (default_port(url_.scheme_) == port)
                    url_.port_.reset();
                else
                    url_.port_ = static_cast<std::uint16_t>(port);
                buffer_.clear();
            }
            state_ = State::path_start;
            --pointer_;
        } else {
            return parse_error("port is not a number");
        }
        return {};

    case State::file:
        // Set here because this state is also reached from a reference without a scheme.
        url_.scheme_ = "file";
        url_.host_ = UrlHost{};
        if (c == '/' || c == '\\') {
            state_ = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
                url_.query_ = std::string();
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            } else if (c != eof) {
                url_.query_.reset();
                if (!starts_with_windows_drive_letter(from_pointer()))
                    shorten_path();
                else
                    url_.path_.clear();
                state_ = State::path;
                --pointer_;
            }
        } else {
            state_ = State::path;
            --pointer_;
        }
        return {};

    case State::file_slash:
        if (c == '/' || c == '\\') {
            state_ = State::file_host;
        } else {
            if (base_ && base_->scheme_ == "file") {
                url_.host_ = base_->host_;
                auto base_first = first_segment(base_->path_);
                if (!starts_with_windows_drive_letter(from_pointer()) && base_first
                    && is_normalized_windows_drive_letter(*base_first))
                    append_segment(*base_first);
            }
            state_ = State::path;
            --pointer_;
        }
        return {};

    case State::file_host:
        // Unlike the host state, this one does not stop at a colon, so a file URL has no port;
        // that also lets "C:" arrive whole for the drive test.
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            if (is_windows_drive_letter(buffer_)) {
                // "file://C:/x": the drive letter is the first segment, not a host. The buffer
                // is kept and becomes that segment.
                state_ = State::path;
            } else if (buffer_.empty()) {
                url_.host_ = UrlHost{};
                state_ = State::path_start;
            } else {
                auto host = parse_url_host(buffer_, HostSyntax::special);
                if (!host)
                    return host.error();
                if (host->kind == UrlHostKind::domain && host->text == "localhost")
                    *host = UrlHost{};
                url_.host_ = std::move(*host);
                buffer_.clear();
                state_ = State::path_start;
            }
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};

    case State::path_start:
        // Always moves on to path, even at the end of input, so a special URL has at least "/". A
        // leading slash is consumed because append_segment writes its own.
        if (special()) {
            state_ = State::path;
            if (c != '/' && c != '\\')
                --pointer_;
        } else if (!override_ && c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
        } else if (!override_ && c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
        } else if (c != eof) {
            state_ = State::path;
            if (c != '/')
                --pointer_;
        } else if (override_ && !url_.host_) {
            // Setting an empty path on a URL without a host gives "/"; a non-special URL with a
            // host keeps the empty path.
            append_segment("");
        }
        return {};

    case State::path:
        // A segment is complete. While only a path is being read, "?" and "#" do not end it and
        // are encoded below, so they cannot start a query or fragment.
        if (c == eof || c == '/' || (special() && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special() && c == '\\');
            // A dot segment at the end leaves a trailing slash: "/a/b/.." shortens to "/a" and
            // then becomes "/a/". In the middle it adds nothing, so "/a/../c" gives "/c".
            if (is_double_dot_segment(buffer_)) {
                shorten_path();
                if (!slash)
                    append_segment("");
            } else if (is_single_dot_segment(buffer_)) {
                if (!slash)
                    append_segment("");
            } else {
                // Applies to the first segment only, so "/C|/x" becomes "/C:/x" while "/a/C|"
                // keeps its bar.
                if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
                    buffer_[1] = ':';
                append_segment(buffer_);
            }
            buffer_.clear();
            if (c == '?') {
                url_.query_ = std::string();
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            }
        } else {
            const char b = static_cast<char>(c);
            // The percent sign itself is not encoded, so existing escapes survive and "%2e" still
            // reaches the dot tests as written.
            append_percent_encoded(buffer_, std::string_view(&b, 1), PercentEncodeSet::path);
        }
        return {};

    case State::opaque_path:
        if (c == '?') {
            url_.query_ = std::string();
            state_ = State::query;
        } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::fragment;
        } else if (c != eof) {
            const char b = static_cast<char>(c);
            // Goes straight into the path without segment handling, so slashes and dots stay as
            // written.
            append_percent_encoded(url_.path_, std::string_view(&b, 1), PercentEncodeSet::c0_control);
        }
        return {};

    case State::query:
        if ((!override_ && c == '#') || c == eof) {
            // Encoded in one go at the end, by when the scheme has settled the set: special
            // schemes also escape the apostrophe. The dereference relies on every transition into
            // this state having set an empty query first.
            append_percent_encoded(*url_.query_, buffer_,
                                   special() ? PercentEncodeSet::special_query : PercentEncodeSet::query);
            buffer_.clear();
            if (c == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            }
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};

    case State::fragment:
        if (c != eof) {
            const char b = static_cast<char>(c);
            // Runs to the end of input, further "#" signs included. As with the query, whoever
            // enters this state has already created the string.
            append_percent_encoded(*url_.fragment_, std::string_view(&b, 1), PercentEncodeSet::fragment);
        }
        return {};
    }
    return {};
}

}  // namespace detail

// Accepts absolute URLs only: with no base, text without a scheme fails in no_scheme.
Result<Url> Url::parse(std::string_view input)
{
    Url url;
    detail::UrlParser parser(clean_input(input, true), nullptr, url, std::nullopt);
    auto done = parser.run();
    if (!done)
        return done.error();
    return url;
}

// An absolute input does not need the base, but one like "http:x" still resolves against a base of
// the same special scheme.
Result<Url> Url::parse(std::string_view input, const Url& base)
{
    Url url;
    detail::UrlParser parser(clean_input(input, true), &base, url, std::nullopt);
    auto done = parser.run();
    if (!done)
        return done.error();
    return url;
}

std::string Url::href() const
{
    std::string out = scheme_;
    out += ':';
    // Tests presence, not content: an empty host still writes its slashes.
    if (host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            // An empty password is left out with its colon, so "u:@h" is written as "u@h".
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_->serialize();
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.starts_with("//")) {
        // Without "/." the first empty segment of "sc:/.//p" would read back as a host.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// Gives empty text both for no query and for an empty one; href() is what tells them apart.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

UrlOrigin Url::origin() const
{
    UrlOrigin origin;
    if (scheme_ == "blob") {
        // A blob: URL made by a page carries the page's URL in its path and shares its origin.
        auto inner = Url::parse(path_);
        // Only http and https are accepted inside, so the call below cannot meet another blob: URL
        // and goes one level deep at most.
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
            return inner->origin();
        return origin;
    }
    // Other schemes, "file" among them, keep the origin as it was constructed.
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        origin.opaque = false;
        origin.scheme = scheme_;
        origin.host = host_.value_or(UrlHost{});
        origin.port = port_;
    }
    return origin;
}

std::string UrlOrigin::serialize() const
{
    // Different opaque origins all give this same text, so origins must be compared with
    // same_origin, not by their text.
    if (opaque)
        return "null";
    std::string out = scheme + "://" + host.serialize();
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

void Url::set_pathname(std::string_view path)
{
    // An opaque path has no segments to replace, so the call changes nothing.
    if (opaque_path_)
        return;
    // The parser only appends to the path or shortens it, so the old one has to go first. Query
    // and fragment stay: "a?b" becomes the path "/a%3Fb".
    path_.clear();
    detail::UrlParser parser(clean_input(path, false), nullptr, *this,
                             detail::UrlParser::State::path_start);
    // A path cannot fail to parse: every byte is either a separator or encoded.
    (void)parser.run();
}

void Url::append_query_pair(std::string_view name, std::string_view value)
{
    std::string pair = form_urlencode(name) + "=" + form_urlencode(value);
    // An empty query is replaced, which avoids a leading "&": "x=1" grows to "x=1&a=b", while an
    // empty one becomes "a=b".
    if (query_ && !query_->empty()) {
        *query_ += '&';
        *query_ += pair;
    } else {
        query_ = std::move(pair);
    }
}

// The parser drops ports equal to these and port_or_default() puts them back, so both must use
// this one table.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool same_origin(const Url& a, const Url& b)
{
    const UrlOrigin x = a.origin();
    const UrlOrigin y = b.origin();
    // An opaque origin equals nothing, so even a "file:" URL compared with itself gives false.
    if (x.opaque || y.opaque)
        return false;
    // Absent ports compare equal, which is enough because parsing has already removed default
    // ones.
    return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

}  // namespace kavra
