/*
 * Decodes the arguments and headers of one command call and shapes its results and error texts.
 * Typed look-ups go through find, which tells an absent key from a present one, then through a
 * strict integer check or the JSON library's own conversion. Failures come back as Error values
 * for the handler to pass on. Results that must keep their key order travel as tagged binary JSON,
 * which ordered_result_text unpacks into text for a Responder.
 */
#include "host/call.hpp"

#include <string>

#include "core/text.hpp"
#include "core/url_encoding.hpp"

namespace kavra::host {

namespace {

// Marks the binary carrier of an ordered result.
constexpr std::uint64_t ordered_result_subtype = 0x4f52;

// Characters of an input that an error text quotes.
constexpr std::size_t quoted_input_chars = 60;

}  // namespace

// Text that does not parse becomes a rejection, so the caller still gets its one answer.
void Responder::resolve_text(std::string json_text)
{
    auto value = parse_json(json_text);
    if (value)
        resolve(*value);
    else
        reject("внутренняя ошибка: " + value.error().message);
}

Json ordered_result(const OrderedJson& value)
{
    return serialized_result(dump_compact(value));
}

Json serialized_result(std::string json_text)
{
    return Json::binary(Json::binary_t::container_type(json_text.begin(), json_text.end()), ordered_result_subtype);
}

// Both the binary type and the subtype must match, so a binary value with no subtype or another
// one counts as an ordinary result.
std::optional<std::string> ordered_result_text(const Json& value)
{
    if (!value.is_binary())
        return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != ordered_result_subtype)
        return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

Call::Call(App& app, Invocation invocation)
    : app_(app)
    , invocation_(std::move(invocation))
{
}

// The pointer leads into this Call's own arguments and must not outlive it. A key holding JSON
// null gives a non-null pointer, so callers test is_null themselves.
const Json* Call::find(std::string_view key) const
{
    if (!invocation_.args.is_object())
        return nullptr;
    auto it = invocation_.args.find(key);
    return it == invocation_.args.end() ? nullptr : &*it;
}

Error Call::missing(std::string_view key) const
{
    std::string text = "invalid args `" + std::string(key) + "` for command `" + command()
        + "`: command " + command() + " missing required key " + std::string(key);
    return Error(ErrorCode::invalid_argument, std::move(text));
}

Error Call::invalid(std::string_view key, std::string_view reason) const
{
    std::string text = "invalid args `" + std::string(key) + "` for command `" + command() + "`: " + std::string(reason);
    return Error(ErrorCode::invalid_argument, std::move(text));
}

namespace {

// The one text of an integer argument that is not a JSON integer within its type's range.
Error not_an_integer(const Call& call, std::string_view key, const std::string& min, const std::string& max)
{
    return Error(ErrorCode::invalid_argument,
                 "аргумент " + std::string(key) + " команды " + call.command() + ": нужно целое число от " + min + " до " + max);
}

}  // namespace

Result<std::int64_t> Call::signed_integer(std::string_view key, const Json& value, std::int64_t min,
                                          std::int64_t max) const
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(max))
            return static_cast<std::int64_t>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= min && number <= max)
            return number;
    }
    return not_an_integer(*this, key, std::to_string(min), std::to_string(max));
}

Result<std::uint64_t> Call::unsigned_integer(std::string_view key, const Json& value, std::uint64_t max) const
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= max)
            return number;
    } else if (value.is_number_integer()) {
        // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and
        // could pass for a 64-bit target.
        const auto number = value.get<std::int64_t>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= max)
            return static_cast<std::uint64_t>(number);
    }
    return not_an_integer(*this, key, "0", std::to_string(max));
}

std::string quoted_input(std::string_view input)
{
    // The head is a prefix of the input, so equal byte sizes mean that nothing was cut and no "…"
    // is due.
    std::string_view head = text::take_chars(input, quoted_input_chars);
    if (head.size() == input.size())
        return std::string(input);
    return std::string(head) + "…";
}

std::string Call::library_reason(std::string_view what)
{
    // nlohmann's texts start with "[json.exception.type_error.302] "; the id is noise here.
    if (!what.empty() && what.front() == '[') {
        // "[json.exception.type_error.302] type must be string" becomes "invalid value: type must
        // be string".
        auto close = what.find("] ");
        if (close != std::string_view::npos)
            what.remove_prefix(close + 2);
    }
    return "invalid value: " + std::string(what);
}

Result<Channel> Call::channel(std::string_view key) const
{
    const Json* value = find(key);
    if (!value || value->is_null())
        return missing(key);
    if (!value->is_object())
        return invalid(key, "invalid type: expected a channel");
    auto id = value->find(channel_marker_key);
    if (id == value->end() || !id->is_string())
        return invalid(key, "invalid type: expected a channel");
    // Building the Channel reports it opened to the transport, so each call here makes a separate
    // handle with its own close. Copy the returned Channel to share one.
    return Channel(id->get<std::string>(), invocation_.channels);
}

std::optional<std::string> Call::header_text(std::string_view name) const
{
    if (!invocation_.body)
        return std::nullopt;
    // The match is exact and the stored names are in lower case, so name must be too.
    auto it = invocation_.body->headers.find(std::string(name));
    if (it == invocation_.body->headers.end())
        return std::nullopt;
    return decode_header_text(it->second);
}

// The ASCII test runs on the value as sent, before decoding, so other characters must arrive
// escaped: "%D0%9A" gives "К", while the raw bytes give none. "%FF" passes the first test but
// fails as UTF-8.
std::optional<std::string> decode_header_text(std::string_view value)
{
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b < 0x7F)))
            return std::nullopt;
    }
    // A "%" not followed by two hex digits stays as it is.
    std::string out = percent_decode(value);
    if (out.empty() || !text::is_valid_utf8(out))
        return std::nullopt;
    return out;
}

Result<Json> switch_command(Call& call, Result<bool> (*switch_to)(App& app, bool enabled))
{
    auto enabled = call.arg<bool>("enabled");
    if (!enabled)
        return std::move(enabled).error();
    auto switched = switch_to(call.app(), *enabled);
    if (!switched)
        return std::move(switched).error();
    // The answer is the state switch_to reports, not the one requested.
    return Json(*switched);
}

Result<ProjectTrustArgs> project_trust_args(Call& call)
{
    auto cwd = call.arg<std::string>("cwd");
    if (!cwd)
        return std::move(cwd).error();
    auto trust = call.arg<bool>("trust");
    if (!trust)
        return std::move(trust).error();
    ProjectTrustArgs args{std::move(*cwd), *trust, {}};
    // When trust is taken back, a fingerprint that was sent anyway is not read, so its type cannot
    // fail the call.
    if (args.trust) {
        auto fingerprint = call.arg<std::string>("fingerprint");
        if (!fingerprint)
            return std::move(fingerprint).error();
        args.fingerprint = std::move(*fingerprint);
    }
    return args;
}

}  // namespace kavra::host
