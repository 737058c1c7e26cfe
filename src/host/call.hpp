#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <type_traits>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::host {

class App;

// The task of a reply-style command: its result goes to the `reply` channel.
using ReplyTask = std::function<boost::asio::awaitable<Result<Json>>()>;

// The request body of a raw-body command with its headers (names in lower case).
struct RawBody {
    std::string bytes;
    std::map<std::string, std::string> headers;
};

// Answers one command call exactly once. Thread-safe: asynchronous commands answer from
// runtime threads.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(const Json& value) = 0;
    // Answers with JSON text already written, keeping its key order. The default parses it
    // and answers the value (keys then come sorted); transports that carry text override it.
    virtual void resolve_text(std::string json_text);
    virtual void reject(const std::string& message) = 0;
};

// A command result whose keys keep their order. A handler returns `ordered_result(value)`
// instead of a `Json`; the dispatcher sends the text as written. The carrier is a binary
// JSON value, which no parsed input can hold, so no ordinary result is mistaken for it.
Json ordered_result(const OrderedJson& value);
// The same for a record already written as compact JSON text by its own writer; the text
// must be valid JSON.
Json serialized_result(std::string json_text);
// The text of such a result, or null for an ordinary value.
std::optional<std::string> ordered_result_text(const Json& value);

// One command call as the bridge delivers it.
struct Invocation {
    std::string command;
    Json args = Json::object();  // camelCase keys; channels as {"__channel": id}
    std::optional<RawBody> body;
    std::string window = "main";
    std::shared_ptr<ChannelTransport> channels;
    std::shared_ptr<Responder> responder;
};

// What a command handler sees: its arguments, decoded on demand by camelCase key. A decoding
// failure gives the shell's own English text, which the handler returns unchanged.
class Call {
public:
    Call(App& app, Invocation invocation);

    App& app() const { return app_; }
    const std::string& command() const { return invocation_.command; }
    const std::string& window() const { return invocation_.window; }
    const Json& args() const { return invocation_.args; }
    // The raw request body, for the two raw-body commands; null for a JSON call.
    const RawBody* body() const { return invocation_.body ? &*invocation_.body : nullptr; }

    // A required argument: missing, null or of the wrong type fails.
    template<typename T>
    Result<T> arg(std::string_view key) const
    {
        const Json* value = find(key);
        if (!value || value->is_null())
            return missing(key);
        return convert<T>(key, *value);
    }

    // An optional argument: absent or null gives none; the wrong type fails.
    template<typename T>
    Result<std::optional<T>> optional_arg(std::string_view key) const
    {
        const Json* value = find(key);
        if (!value || value->is_null())
            return std::optional<T>();
        auto converted = convert<T>(key, *value);
        if (!converted)
            return std::move(converted).error();
        return std::optional<T>(std::move(*converted));
    }

    // A channel argument ({"__channel": id}); anything else fails.
    Result<Channel> channel(std::string_view key) const;

    // A raw-body header read as the product does: accepted only when its value is visible
    // ASCII, percent-decodes to valid UTF-8 and is not empty.
    std::optional<std::string> header_text(std::string_view name) const;

    // The shell's decoding texts.
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

private:
    const Json* find(std::string_view key) const;

    template<typename T>
    Result<T> convert(std::string_view key, const Json& value) const
    {
        if constexpr (std::integral<T> && !std::same_as<T, bool>)
            return integer<T>(key, value);
        else
            return library_convert<T>(key, value);
    }

    // Integers are read strictly: only a JSON integer within the target type passes, where the
    // library would cut 1.5 to 1, wrap -1 into an unsigned type, and leave 1e308 undefined.
    template<typename T>
    Result<T> integer(std::string_view key, const Json& value) const
    {
        if constexpr (std::is_signed_v<T>) {
            auto number = signed_integer(key, value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
            if (!number)
                return std::move(number).error();
            return static_cast<T>(*number);
        } else {
            auto number = unsigned_integer(key, value, std::numeric_limits<T>::max());
            if (!number)
                return std::move(number).error();
            return static_cast<T>(*number);
        }
    }
    Result<std::int64_t> signed_integer(std::string_view key, const Json& value, std::int64_t min,
                                        std::int64_t max) const;
    Result<std::uint64_t> unsigned_integer(std::string_view key, const Json& value, std::uint64_t max) const;

    template<typename T>
    Result<T> library_convert(std::string_view key, const Json& value) const
    {
        try {
            return value.get<T>();
        } catch (const std::exception& ex) {
            return invalid(key, library_reason(ex.what()));
        }
    }
    static std::string library_reason(std::string_view what);

    App& app_;
    Invocation invocation_;
};

// The start of an input quoted in an error text: its first characters, with "…" when it goes
// on, so a huge argument never comes back whole inside the error.
std::string quoted_input(std::string_view input);

// Decodes a header value as the raw-body commands accept it (see `Call::header_text`).
std::optional<std::string> decode_header_text(std::string_view value);

// A synchronous switch command: takes {"enabled": bool}, answers what `switch_to` answers.
Result<Json> switch_command(Call& call, Result<bool> (*switch_to)(App& app, bool enabled));

// The arguments of a command that trusts a project folder's settings or takes the trust back:
// {"cwd": string, "trust": bool} and, only when trusting, {"fingerprint": string}, the one of
// the reading the user was shown. Fails with the first argument missing or of the wrong type.
struct ProjectTrustArgs {
    std::string cwd;
    bool trust = false;
    std::string fingerprint;  // empty when the trust is taken back
};
Result<ProjectTrustArgs> project_trust_args(Call& call);

}  // namespace kavra::host
