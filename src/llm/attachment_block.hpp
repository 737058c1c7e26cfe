#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/attachment.hpp"
#include "llm/llm_message.hpp"

namespace kavra::llm {

// Largest image sent to a model, and largest text file inlined into a message.
inline constexpr std::size_t kMaxImageBytes = std::size_t{20} * 1024 * 1024;
inline constexpr std::size_t kMaxInlineTextBytes = std::size_t{512} * 1024;

// How an attachment reaches a model: an image, or a text (the file inlined in a fence, or a
// bracketed note saying why it was not sent).
using AttachmentForm = std::variant<Image, std::string>;

// Renders an attachment from its bytes (none: the file does not exist). Images are recognised
// by their bytes only; text files must be UTF-8 without NUL bytes (a leading byte-order mark is
// dropped). The name shown is the trimmed name, or «файл» when that is empty.
AttachmentForm attachment_block(const Attachment& attachment, std::optional<std::string_view> bytes);

}  // namespace kavra::llm
