#pragma once

#include <optional>
#include <string_view>

// The extension-to-type table of stored attachments, compiled in (see mime_table.cpp).
namespace kavra::chats {

struct MimeRow {
    std::string_view extension;  // lower case, no dot
    std::string_view mime;
};

// The type for an extension already in lower case; none when the table has no row for it.
std::optional<std::string_view> mime_for_extension_lower(std::string_view extension);

}  // namespace kavra::chats
