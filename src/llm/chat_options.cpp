/*
 * Reads the chat options from JSON and builds the two server tool records. Each option is looked
 * up on its own and its type checked before it is stored; the first bad value ends the reading
 * with an error, so the caller gets complete options or none.
 */
#include "llm/chat_options.hpp"

#include <limits>

#include "llm/record_reader.hpp"

namespace kavra::llm {

namespace {

constexpr std::string_view kOptionsRecord = "ChatOptions";

// The pointer refers into `object` and is good only while that lives.
const Json* given(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Result<ChatOptions> chat_options_from_json(const Json& value)
{
    if (!value.is_object())
        return not_a_record(value, kOptionsRecord);
    ChatOptions options;
    if (const Json* system = given(value, "system")) {
        if (!system->is_string())
            return wrong_type(*system, "a string", "system", kOptionsRecord);
        options.system = system->get<std::string>();
    }
    if (const Json* max = given(value, "maxTokens")) {
        // The JSON parser stores non-negative integers as unsigned, so a signed one here is
        // negative: -5 is a wrong value, while 1.5 falls through to the wrong type below.
        if (max->is_number_integer() && !max->is_number_unsigned())
            return wrong_value(*max, "u32", "maxTokens", kOptionsRecord);
        if (!max->is_number_unsigned())
            return wrong_type(*max, "u32", "maxTokens", kOptionsRecord);
        // Read at 64 bits so that 4294967296 is refused instead of wrapping to 0 in the cast.
        const auto n = max->get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max())
            return wrong_value(*max, "u32", "maxTokens", kOptionsRecord);
        options.max_tokens = static_cast<std::uint32_t>(n);
    }
    if (const Json* temperature = given(value, "temperature")) {
        if (!temperature->is_number())
            return wrong_type(*temperature, "f32", "temperature", kOptionsRecord);
        options.temperature = static_cast<float>(temperature->get<double>());
    }
    // Both flags share one check; the slots point into `options`.
    for (auto [key, slot] : {std::pair{"reasoning", &options.reasoning}, std::pair{"webSearch", &options.web_search}}) {
        if (const Json* flag = given(value, key)) {
            if (!flag->is_boolean())
                return wrong_type(*flag, "a boolean", key, kOptionsRecord);
            *slot = flag->get<bool>();
        }
    }
    return options;
}

Json web_search_tool()
{
    return Json{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}};
}

Json web_fetch_tool()
{
    return Json{{"type", "web_fetch_20250910"}, {"name", "web_fetch"}, {"max_uses", 10}};
}

}  // namespace kavra::llm
