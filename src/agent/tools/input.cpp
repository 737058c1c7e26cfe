/*
 * Reads single fields out of a tool call's JSON, treating a wrong type like a missing field. Every
 * reader goes through one lookup that yields a pointer into the input, and the typed readers then
 * narrow what they accept. Numbers may come as integers, floating values or digit strings, each
 * with its own range check before the conversion to 64 bits.
 */
#include "agent/tools/input.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace kavra::agent {

const Json* input_field(const Json& input, std::string_view key)
{
    if (!input.is_object())
        return nullptr;
    auto it = input.find(key);
    if (it == input.end())
        return nullptr;
    // The pointer refers into `input`, as does the view made from it below; both are valid only
    // while that JSON value lives unchanged.
    return &*it;
}

std::optional<std::string_view> input_string_field(const Json& input, std::string_view key)
{
    const Json* field = input_field(input, key);
    if (field == nullptr || !field->is_string())
        return std::nullopt;
    return std::string_view(field->get_ref<const std::string&>());
}

Result<std::string> input_str(const Json& input, std::string_view key)
{
    auto value = input_string_field(input, key);
    if (!value || text::is_blank(*value))
        return Error{ErrorCode::invalid_argument, "не задано поле «" + std::string(key) + "»"};
    return std::string(*value);
}

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Truncates toward zero, so 2.9 gives 2, but the sign is tested first: -0.5 gives nothing, not 0.
std::optional<std::uint64_t> from_double(double value)
{
    if (std::isnan(value) || value < 0)
        return std::nullopt;
    // 2^64 is exactly representable; anything at or above it saturates, because converting
    // an out-of-range double to an integer is undefined.
    if (value >= 18446744073709551616.0)
        return u64_max;
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> from_text(std::string_view raw)
{
    std::string_view digits = text::trim(raw);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly the maximum and passes, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (u64_max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> input_u64(const Json& input, std::string_view key)
{
    const Json* field = input_field(input, key);
    if (field == nullptr)
        return std::nullopt;
    // Unsigned comes first because the integer test below also holds for unsigned values, and
    // reading one above the signed maximum as int64 would turn it negative.
    if (field->is_number_unsigned())
        return field->get<std::uint64_t>();
    if (field->is_number_integer()) {
        auto value = field->get<std::int64_t>();
        if (value < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(value);
    }
    if (field->is_number_float())
        return from_double(field->get<double>());
    if (field->is_string())
        return from_text(field->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::uint64_t> input_first_u64(const Json& input, std::initializer_list<std::string_view> keys)
{
    // A key that is present but unusable, such as "abc", does not stop the search; the next key is
    // tried.
    for (std::string_view key : keys)
        if (auto value = input_u64(input, key))
            return value;
    return std::nullopt;
}

bool input_flag(const Json& input, std::string_view key)
{
    const Json* field = input_field(input, key);
    if (field == nullptr)
        return false;
    if (field->is_boolean())
        return field->get<bool>();
    return field->is_string() && field->get_ref<const std::string&>() == "true";
}

}  // namespace kavra::agent
