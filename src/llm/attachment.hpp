#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::llm {

// A file attached to a chat message, as the chat store records it. The chat store keeps it
// under the name `chats::Attachment`.
struct Attachment {
    std::string path;  // full path of the stored copy
    std::string name;  // display name
    std::string mime;
    std::optional<std::uint64_t> size;
};

// Reads an attachment record as the chat store does: an object with a text "path"; "name" and
// "mime" are texts (empty when absent or null); "size" is absent, null or a non-negative
// integer. Anything else does not read as an attachment (none).
std::optional<Attachment> attachment_from_json(const Json& value);

// Reads an attachment's file: its bytes; none when the file does not exist; or an error whose
// message is the Russian text to show. The app's setup binds `chats::read_attachment` to the
// attachments folder. Blocking file work: call it on the blocking pool.
using ReadAttachment = std::function<Result<std::optional<std::string>>(const Attachment&)>;

}  // namespace kavra::llm
