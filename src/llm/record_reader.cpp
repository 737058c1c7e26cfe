/*
 * Builds the `invalid_argument` errors for JSON values that do not fit a record. `unexpected_text`
 * describes the value that was found, `member_of` adds where it stood, and the error functions
 * join these with the expected type. For example, 5 given for `model` of ChatOptions where "a
 * string" is expected reads "invalid type: integer `5`, expected a string (`model` of struct
 * ChatOptions)".
 */
#include "llm/record_reader.hpp"

namespace kavra::llm {

namespace {

std::string member_of(std::string_view key, std::string_view record)
{
    return " (`" + std::string(key) + "` of struct " + std::string(record) + ")";
}

}  // namespace

std::string unexpected_text(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string:
        // The JSON dump brings its own quotes and escapes, so no backticks are added here.
        return "string " + dump_compact(value);
    // The JSON library tags signed and unsigned integers separately; both get the same wording.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer `" + dump_compact(value) + "`";
    case Json::value_t::number_float:
        return "floating point `" + dump_compact(value) + "`";
    case Json::value_t::boolean:
        return "boolean `" + dump_compact(value) + "`";
    case Json::value_t::null:
        return "null";
    // Containers are named by kind only, which keeps their contents out of the message.
    case Json::value_t::object:
        return "map";
    case Json::value_t::array:
        return "sequence";
    default:
        return "value";
    }
}

Error wrong_type(const Json& value, std::string_view expected, std::string_view key, std::string_view record)
{
    return Error(ErrorCode::invalid_argument, "invalid type: " + unexpected_text(value) + ", expected "
                                                  + std::string(expected) + member_of(key, record));
}

Error wrong_value(const Json& value, std::string_view expected, std::string_view key, std::string_view record)
{
    return Error(ErrorCode::invalid_argument, "invalid value: " + unexpected_text(value) + ", expected "
                                                  + std::string(expected) + member_of(key, record));
}

Error not_a_record(const Json& value, std::string_view record)
{
    return Error(ErrorCode::invalid_argument,
                 "invalid type: " + unexpected_text(value) + ", expected struct " + std::string(record));
}

Error missing_field(std::string_view key, std::string_view record)
{
    return Error(ErrorCode::invalid_argument,
                 "missing field `" + std::string(key) + "` of struct " + std::string(record));
}

}  // namespace kavra::llm
