#pragma once

#include <cassert>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavra {

// What kind of failure happened, for the program; the message is for the user.
enum class ErrorCode {
    failed,            // a plain failure: the message says it all
    io,                // the operating system refused a file or process operation
    not_found,
    corrupt_file,
    invalid_argument,  // a command argument could not be decoded
    cancelled,
    unavailable,       // the command's subsystem is not built yet
    timed_out,
};

// A failure as a value. `message` is the text the user sees (Russian, unless it is the
// shell's own English decoding text); `detail` is an optional English note for the log.
struct Error {
    ErrorCode code = ErrorCode::failed;
    std::string message;
    std::string detail;

    Error() = default;
    Error(std::string text)  // NOLINT: a bare message is the common case
        : message(std::move(text))
    {
    }
    Error(const char* text)  // NOLINT
        : message(text)
    {
    }
    Error(ErrorCode c, std::string text, std::string why = {})
        : code(c)
        , message(std::move(text))
        , detail(std::move(why))
    {
    }
};

// The operating system's own text for an errno value.
inline std::string system_text(int error_number)
{
    return std::error_code(error_number, std::system_category()).message();
}

// Either a value or an Error. Accessing the wrong side is a bug in our code.
template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value)  // NOLINT
        : v_(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error)  // NOLINT
        : v_(std::in_place_index<1>, std::move(error))
    {
    }
    template<typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error>
                 && !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value)  // NOLINT
        : v_(std::in_place_index<0>, T(std::forward<U>(value)))
    {
    }

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() &
    {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const&
    {
        assert(has_value());
        return std::get<0>(v_);
    }
    T&& value() &&
    {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() &
    {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const Error& error() const&
    {
        assert(!has_value());
        return std::get<1>(v_);
    }
    Error&& error() &&
    {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

    T value_or(T fallback) const&
    {
        return has_value() ? std::get<0>(v_) : std::move(fallback);
    }

private:
    std::variant<T, Error> v_;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)  // NOLINT
        : error_(std::move(error))
        , ok_(false)
    {
    }

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }

    Error& error() &
    {
        assert(!ok_);
        return error_;
    }
    const Error& error() const&
    {
        assert(!ok_);
        return error_;
    }
    Error&& error() &&
    {
        assert(!ok_);
        return std::move(error_);
    }

private:
    Error error_;
    bool ok_ = true;
};

}  // namespace kavra
