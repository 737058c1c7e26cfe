#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::llm {

// A file attached to a chat message, as the chat store records it: the full path of the stored
// file in the attachments folder, the name shown to the user, the MIME type recorded when it
// was stored, and its size in bytes.
struct Attachment {
    std::string path;
    std::string name;
    std::string mime;
    std::uint64_t size = 0;

    bool operator==(const Attachment&) const = default;
};

// Reads an attachment record: an object with the text members "path", "name", "mime" and a
// non-negative integer "size". Anything else does not read as an attachment (none).
std::optional<Attachment> attachment_from_json(const Json& value);

// Reads an attachment's file: its bytes; none when the file does not exist; or an error whose
// message is the Russian text to show. Blocking file work: call it on the blocking pool.
using ReadAttachment = std::function<Result<std::optional<std::string>>(const Attachment&)>;

}  // namespace kavra::llm
