#pragma once

#include <optional>
#include <string>
#include <string_view>

// The program's one extension-to-type table (attachments, uploads), compiled in (see mime_table.cpp).
namespace kavra {

struct MimeRow {
    std::string_view extension;  // lower case, no dot
    std::string_view mime;
};

// The type for an extension already in lower case; none when the table has no row for it.
std::optional<std::string_view> mime_for_extension_lower(std::string_view extension);

// The type of a file name by its extension (after the last dot, unless that dot starts the name),
// in any ASCII case; "application/octet-stream" when the name has none or the table does not
// know it.
std::string mime_for_name(std::string_view name);

}  // namespace kavra
