#include "agent/tools/tool_url.hpp"

#include "core/text.hpp"
#include "core/url.hpp"

namespace kavra::agent {

std::optional<std::string> url_host(std::string_view text)
{
    auto url = Url::parse(text::trim(text));
    if (!url)
        return std::nullopt;
    const auto& host = url.value().host();
    if (!host || host->kind == UrlHostKind::empty)
        return std::nullopt;
    // Domains come out of the parser lower-cased already; an opaque host (a scheme that is
    // not special) keeps its case, so fold it here for the rules.
    return text::to_lower(url.value().hostname());
}

}  // namespace kavra::agent
