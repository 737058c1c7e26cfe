#pragma once

#include <functional>
#include <optional>
#include <string>

#include "llm/attachment.hpp"
#include "llm/provider_target.hpp"

namespace kavra::llm {

// What the model calls read from the parts of the program above them: the user's account on
// the service's site, the memory store and the chat attachments. The app's setup registers
// it as a state object.
struct ModelSources {
    ServiceTarget service_target;
    // Signs the user out of the service account after the site refused the session during a
    // call. Writes the credentials file: call it on the blocking pool.
    std::function<void()> sign_out;
    // The memory section of the system text (see `ext::memory_prompt_context`). Reads files:
    // call it on the blocking pool.
    std::function<std::optional<std::string>(bool include_notes)> memory_context;
    ReadAttachment read_attachment;
};

}  // namespace kavra::llm
