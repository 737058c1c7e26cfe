/*
 * Copies the memory text as it stands and appends the trimmed own text; the separator depends on
 * memory being present, not on its being non-empty.
 */
#include "core/system_prompt.hpp"

#include "core/text.hpp"

namespace kavra::text {

std::optional<std::string> compose_system_prompt(const std::optional<std::string>& memory,
                                                 const std::optional<std::string>& own)
{
    std::optional<std::string> out = memory;
    if (own && !is_blank(*own)) {
        if (out)
            *out += "\n\n";
        else
            out.emplace();
        *out += trim(*own);
    }
    return out;
}

}  // namespace kavra::text
