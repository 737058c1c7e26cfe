#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "chats/records.hpp"
#include "core/result.hpp"

namespace kavra::agent {

// Stores a picture for a tool result as a new attachment in `folder`: a fresh random id, a
// hyphen and a file-system-safe form of `name`. Fails with "файл «{name}» больше 50 МБ" for
// more than 50 MiB, or with the write's text. Blocking.
Result<chats::Attachment> save_picture_attachment(const std::filesystem::path& folder, std::string_view name,
                                                  std::string_view mime, std::string_view bytes);

}  // namespace kavra::agent
