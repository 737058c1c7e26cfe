#pragma once

#include <optional>
#include <string_view>

namespace kavra::llm {

// The media type of an image recognised by its first bytes: "image/png", "image/jpeg",
// "image/gif" or "image/webp"; none for anything else. File names and stored MIME types are
// never trusted for images sent to a model.
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

}  // namespace kavra::llm
