/*
 * Keeps request headers in a plain list searched from the front, with one comparison of names
 * behind setting, finding and removing.
 */
#include "core/http/headers.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kavra::http {

bool header_name_equals(std::string_view a, std::string_view b)
{
    return text::equals_ascii_nocase(a, b);
}

bool is_valid_header_value(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, a signed `char` holding 0xC3 would be -61, below 0x20, and UTF-8 text
        // would be refused.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

void HeaderMap::set(std::string name, HeaderValue value)
{
    for (auto& entry : entries_) {
        if (header_name_equals(entry.name, name)) {
            // Only the value and its `sensitive` flag change; the name keeps its first spelling.
            entry.value = std::move(value);
            return;
        }
    }
    entries_.push_back(Header{std::move(name), std::move(value)});
}

const HeaderValue* HeaderMap::find(std::string_view name) const
{
    for (const auto& entry : entries_) {
        if (header_name_equals(entry.name, name))
            return &entry.value;
    }
    return nullptr;
}

bool HeaderMap::erase(std::string_view name)
{
    auto removed = std::erase_if(entries_, [&](const Header& entry) { return header_name_equals(entry.name, name); });
    return removed > 0;
}

}  // namespace kavra::http
