#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The attachment record on its own, for code that carries attachments without reading or
// writing chat files (the model requests built from chat messages).
namespace kavra::chats {

struct Attachment {
    std::string path;  // full path of the stored copy
    std::string name;  // display name
    std::string mime;
    std::optional<std::uint64_t> size;
};

}  // namespace kavra::chats
