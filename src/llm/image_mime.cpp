/*
 * Compares the leading bytes with one fixed signature after another and returns a view of a string
 * literal.
 */
#include "llm/image_mime.hpp"

namespace kavra::llm {

std::optional<std::string_view> sniff_image_mime(std::string_view bytes)
{
    using namespace std::string_view_literals;
    if (bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n"sv))
        return "image/png"sv;
    if (bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff"sv))
        return "image/jpeg"sv;
    if (bytes.size() >= 6 && (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)))
        return "image/gif"sv;
    // Bytes 4 to 7 hold the RIFF size and are skipped; the length check keeps `substr(8, 4)` from
    // throwing.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF"sv && bytes.substr(8, 4) == "WEBP"sv)
        return "image/webp"sv;
    return std::nullopt;
}

}  // namespace kavra::llm
