/*
 * Turns one stored JSON record into an attachment, giving none as soon as a field has the wrong
 * shape.
 */
#include "llm/attachment.hpp"

namespace kavra::llm {

std::optional<Attachment> attachment_from_json(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    Attachment attachment;
    auto path = value.find("path");
    if (path == value.end() || !path->is_string())
        return std::nullopt;
    attachment.path = path->get<std::string>();
    for (auto [key, slot] : {std::pair{"name", &attachment.name}, std::pair{"mime", &attachment.mime}}) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null())
            continue;
        if (!it->is_string())
            return std::nullopt;
        *slot = it->get<std::string>();
    }
    if (auto size = value.find("size"); size != value.end() && !size->is_null()) {
        // The sign test is made on signed numbers only, because an unsigned value of 2^63 or more
        // would look negative as int64. So 0 passes, while -1 and 2.5 are refused.
        if (!size->is_number_integer() || (!size->is_number_unsigned() && size->get<std::int64_t>() < 0))
            return std::nullopt;
        attachment.size = size->get<std::uint64_t>();
    }
    return attachment;
}

}  // namespace kavra::llm
