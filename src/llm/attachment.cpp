#include "llm/attachment.hpp"

namespace kavra::llm {

std::optional<Attachment> attachment_from_json(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* path = text("path");
    const std::string* name = text("name");
    const std::string* mime = text("mime");
    auto size = value.find("size");
    if (!path || !name || !mime || size == value.end() || !size->is_number_integer()
        || (!size->is_number_unsigned() && size->get<std::int64_t>() < 0))
        return std::nullopt;
    return Attachment{*path, *name, *mime, size->get<std::uint64_t>()};
}

}  // namespace kavra::llm
